"""tools/embed-driver on volumes built here and on the stock firmware image:
where the driver lands, what around it is rewritten, and that bad input gets
a clear error and no output file."""

import os
import resource
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import tracemalloc
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import volume_builder as vb  # noqa: E402

EMBED = os.path.join(ROOT, "tools", "embed-driver")
STOCK = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OURS = vb.OURS


def sum8(data):
    return sum(data) & 0xFF


class EmbedCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, leaf):
        return os.path.join(self.dir.name, leaf)

    def run_tool(self, image, driver=None, out="out.fd"):
        with open(self.path("in.fd"), "wb") as f:
            f.write(image)
        with open(self.path("driver.ffs"), "wb") as f:
            f.write(driver if driver is not None else vb.our_driver())
        return subprocess.run([sys.executable, EMBED, "--ffs", self.path("driver.ffs"), self.path("in.fd"),
                               self.path(out)], capture_output=True, text=True)

    def embed(self, image, driver=None):
        r = self.run_tool(image, driver)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path("out.fd"), "rb") as f:
            return f.read()

    def assert_valid_file(self, header, whole, erase=0xFF):
        counted = bytearray(header)
        counted[17] = counted[23] = 0
        self.assertEqual(sum8(counted), 0, "header checksum")
        if header[19] & vb.CHECKSUM_ATTRIBUTE:
            self.assertEqual(sum8(whole[24:]) + header[17] & 0xFF, 0, "data checksum")
        else:
            self.assertEqual(header[17], 0xAA, "data checksum convention")
        self.assertEqual(header[23], 0xF8 if erase == 0xFF else 0x07, "state")
        self.assertEqual(int.from_bytes(header[20:23], "little"), len(whole))

    def ours(self, vol):
        return [(pos, h, w) for pos, h, w in vb.walk_files(vol) if h[:16] == OURS]


class FlatVolume(EmbedCase):
    def test_appended_after_the_last_file_at_an_eight_byte_boundary(self):
        files = [vb.core(), vb.driver(6, b"x")]
        image = vb.image(vb.volume(files, 0x1000))
        out = self.embed(image)
        self.assertEqual(len(out), len(image))
        last_pos, _, last = vb.walk_files(image)[-1]
        end = last_pos + len(last)
        self.assertNotEqual(end % 8, 0, "the fixture must show the alignment")
        [(pos, header, whole)] = self.ours(out)
        self.assertEqual(pos, (end + 7) // 8 * 8)
        self.assert_valid_file(header, whole)
        self.assertEqual(out[:pos], image[:end] + b"\xff" * (pos - end), "padding is erased flash")
        self.assertEqual(out[pos + len(whole):], image[pos + len(whole):])

    def test_erase_polarity_zero_gives_zero_padding_and_the_set_state_bits(self):
        image = vb.image(vb.volume([vb.core(erase=0)], 0x1000, erase=0), erase=0)
        out = self.embed(image)
        [(pos, header, whole)] = self.ours(out)
        self.assert_valid_file(header, whole, erase=0)
        self.assertEqual(out[pos + len(whole):0x1000], b"\0" * (0x1000 - pos - len(whole)))

    def test_without_a_dxe_core_the_volume_with_the_most_drivers_is_chosen(self):
        few = vb.volume([vb.driver(1)], 0x800)
        many = vb.volume([vb.driver(2), vb.driver(3)], 0x800)
        out = self.embed(vb.image(few, many))
        self.assertEqual(self.ours(out[:0x800]), [])
        self.assertEqual(len(self.ours(out[0x800:])), 1)

    def test_a_second_run_replaces_the_copy_instead_of_adding_one(self):
        image = vb.image(vb.volume([vb.core()], 0x1000))
        once = self.embed(image)
        self.assertEqual(self.embed(once), once)
        newer = self.embed(once, vb.our_driver(b"a newer build, longer"))
        [(_, _, whole)] = self.ours(newer)
        self.assertIn(b"a newer build, longer", whole)

    def test_an_earlier_copy_followed_by_other_files_becomes_a_pad_file(self):
        core = vb.core()
        old = vb.our_driver(b"old copy")
        image = vb.image(vb.volume([core, old, vb.driver(6)], 0x1000))
        out = self.embed(image)
        before, after = vb.walk_files(image), vb.walk_files(out)
        self.assertEqual([p for p, _, _ in after[:3]], [p for p, _, _ in before], "no file moved")
        pad_pos, pad_header, pad = after[1]
        self.assertEqual(pad_header[18], vb.PAD)
        self.assertEqual(len(pad), len(old))
        self.assert_valid_file(pad_header, pad)
        self.assertEqual(len(self.ours(out)), 1)
        self.assertEqual(self.ours(out)[0][0], after[3][0])

    def test_a_pad_file_takes_exactly_the_place_of_the_copy_whatever_its_header(self):
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        from pi.embed import pad_file  # noqa: E402
        # Just above 16 MiB the copy has the large header; its pad must keep it.
        for size in (0x100, 0xFFFFF8, 0x1000000, 0x1000004, 0x1000010):
            with self.subTest(size=hex(size)):
                copy = type("Copy", (), {"size": size})()
                pad = pad_file(copy, 0xFF)
                self.assertEqual(len(pad), size)
                large = size > 0xFFFFFF
                self.assertEqual(bool(pad[19] & 0x01), large)
                stored = struct.unpack_from("<Q", pad, 24)[0] if large else int.from_bytes(pad[20:23], "little")
                self.assertEqual(stored, size)


class NestedImage(EmbedCase):
    def test_through_the_compressed_volume_with_sizes_and_checksums_fixed(self):
        core = vb.ffs(vb.name(5), vb.DXE_CORE, vb.sections(vb.section(vb.PE32, vb.pe(b"core" * 50))))
        image = vb.nested_image([core])
        out = self.embed(image)
        self.assertEqual(len(out), len(image))
        self.assertEqual(out[:72], image[:72], "the outer volume keeps its header and length")
        [(pos, header, outer_file)] = vb.walk_files(out)
        self.assert_valid_file(header, outer_file)
        [(_, kind, guided)] = vb.walk_sections(outer_file[24:])
        self.assertEqual(kind, vb.GUIDED)
        self.assertEqual(int.from_bytes(guided[:3], "little"), len(outer_file) - 24)
        lzma_header, inner = vb.unpack_lzma(guided)
        self.assertEqual(lzma_header[:5], bytes([0x5D]) + struct.pack("<I", 1 << 20), "same lc/lp/pb and dictionary")
        self.assertEqual(struct.unpack_from("<Q", lzma_header, 5)[0], len(inner), "the real size, not 'unknown'")
        old_inner = vb.unpack_lzma(vb.walk_sections(vb.walk_files(image)[0][2][24:])[0][2])[1]
        self.assertEqual(len(inner), len(old_inner), "inner volumes keep their lengths")
        dxe = vb.dxe_volume_of(out)
        [(_, our_header, ours)] = self.ours(dxe)
        self.assert_valid_file(our_header, ours)
        self.assertEqual(inner[:0x400 + 16], old_inner[:0x400 + 16], "the PEI volume is untouched")
        self.assertEqual(out[pos + len(outer_file):0x8000], b"\xff" * (0x8000 - pos - len(outer_file)))

    def test_inside_a_crc32_section_the_checksum_is_redone_and_other_guids_are_refused(self):
        core = vb.core()
        dxe = vb.volume([core], 0x800)
        crc = vb.image(vb.volume([vb.ffs(vb.name(2), vb.FV_IMAGE,
                                         vb.crc32_section(vb.section(vb.FV_SECTION, dxe)))], 0x1000))
        out = self.embed(crc)
        [(_, header, outer_file)] = vb.walk_files(out)
        self.assert_valid_file(header, outer_file)
        guided = vb.walk_sections(outer_file[24:])[0][2]
        contents = guided[28:]
        self.assertEqual(struct.unpack_from("<I", guided, 24)[0], zlib.crc32(contents))
        self.assertEqual(len(self.ours(contents[4:])), 1)

        signed = vb.image(vb.volume([vb.ffs(vb.name(2), vb.FV_IMAGE,
                                            vb.crc32_section(vb.section(vb.FV_SECTION, dxe), guid=vb.name(0x55)))],
                                    0x1000))
        r = self.run_tool(signed, out="signed.fd")
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot rewrite GUID-defined section", r.stderr)
        self.assertFalse(os.path.exists(self.path("signed.fd")))

    def test_a_checksummed_file_and_a_stored_section_around_a_resized_one_are_rewritten(self):
        # Neither shape is in the stock image; both are in firmware built by others.
        dxe = vb.volume([vb.core()], 0x800)
        packed = vb.lzma_section(vb.section(vb.FV_SECTION, dxe))
        image = vb.image(vb.volume([vb.ffs(vb.name(2), vb.FV_IMAGE, vb.stored_section(packed),
                                           attributes=vb.CHECKSUM_ATTRIBUTE)], 0x1000))
        out = self.embed(image)
        [(_, header, outer_file)] = vb.walk_files(out)
        self.assert_valid_file(header, outer_file)
        self.assertEqual(sum8(outer_file[24:]) + header[17] & 0xFF, 0, "the data checksum is redone")
        [(_, kind, stored)] = vb.walk_sections(outer_file[24:])
        self.assertEqual(kind, vb.COMPRESSION)
        [(_, _, lzma_after)] = vb.walk_sections(stored[9:])
        self.assertNotEqual(len(lzma_after), len(packed), "the fixture must change the inner section's size")
        self.assertEqual(int.from_bytes(stored[:3], "little"), 9 + len(lzma_after))
        self.assertEqual(struct.unpack_from("<I", stored, 4)[0], len(lzma_after), "the stored length")
        inner = vb.unpack_lzma(lzma_after)[1]
        self.assertEqual(len(self.ours(inner[4:])), 1)

    def test_a_volume_section_longer_than_its_volume_keeps_its_tail(self):
        core = vb.core()
        dxe = vb.volume([core], 0x800)
        image = vb.image(vb.volume([vb.ffs(vb.name(2), vb.FV_IMAGE, vb.section(vb.FV_SECTION, dxe + b"tail"))],
                                   0x1000))
        out = self.embed(image)
        [(_, header, outer_file)] = vb.walk_files(out)
        self.assert_valid_file(header, outer_file)
        [(_, _, fv_section)] = vb.walk_sections(outer_file[24:])
        self.assertEqual(int.from_bytes(fv_section[:3], "little"), 4 + len(dxe) + 4)
        self.assertEqual(fv_section[-4:], b"tail")
        self.assertEqual(self.embed(out), out, "the output reads again")

    def test_a_dictionary_below_the_encoders_least_is_raised_to_it(self):
        core = vb.core()
        image = bytearray(vb.nested_image([core], dxe_length=0x800, outer_length=0x2000))
        dictionary_at = 72 + 24 + 24 + 1   # outer header, file header, GUID-defined header, properties byte
        image[dictionary_at:dictionary_at + 4] = (0x400).to_bytes(4, "little")   # file data: no checksum to redo
        out = self.embed(bytes(image))
        lzma_header, inner = vb.unpack_lzma(vb.walk_sections(vb.walk_files(out)[0][2][24:])[0][2])
        self.assertEqual(lzma_header[:5], bytes([0x5D]) + (0x1000).to_bytes(4, "little"))
        self.assertEqual(len(self.ours(vb.dxe_volume_of(out))), 1)

    def test_the_stock_firmware_image(self):
        if not os.path.exists(STOCK):
            self.skipTest("no %s (package ovmf)" % STOCK)
        with open(STOCK, "rb") as f:
            image = f.read()
        out = self.embed(image)
        self.assertEqual(len(out), len(image))
        self.assertEqual(out[0x348000:], image[0x348000:], "the SEC volume is untouched")
        self.assertEqual(out[:0x78], image[:0x78])
        dxe = vb.dxe_volume_of(out)
        files = vb.walk_files(dxe)
        self.assertEqual(len(files), 112)
        self.assertEqual(files[-1][1][:16], OURS)
        self.assertEqual(files[-1][0] % 8, 0)


def damaged(data, at, value=None):
    out = bytearray(data)
    out[at] = out[at] ^ 1 if value is None else value
    return bytes(out)


class Refused(EmbedCase):
    def assert_refused(self, cases):
        for expected, image, driver in cases:
            with self.subTest(expected):
                r = self.run_tool(image, driver, out="refused.fd")
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn("embed-driver: error:", r.stderr)
                self.assertIn(expected, r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, "one line")
                self.assertEqual(r.stdout, "")
                self.assertEqual(sorted(os.listdir(self.dir.name)), ["driver.ffs", "in.fd"], "no output file")

    def test_bad_input_gets_an_error_and_no_output_file(self):
        core = vb.core()
        flat = vb.volume([core], 0x1000)
        nested = vb.nested_image([core])
        bad_header = bytearray(flat)
        bad_header[72 + 16] ^= 1
        oversized = bytearray(flat)
        oversized[72 + 20:72 + 23] = (0x2000).to_bytes(3, "little")
        bad_data_checksum = vb.volume([vb.ffs(vb.name(5), vb.DXE_CORE, b"", data_checksum=0x12)], 0x1000)
        unknown = bytearray(nested)
        unknown[72 + 24 + 4:72 + 24 + 20] = vb.name(0x99)   # the LZMA GUID becomes one nobody knows
        # The unknown GUID changes the outer file's header checksum only through its data: fix nothing else.
        corrupt_lzma = bytearray(nested)
        corrupt_lzma[72 + 24 + 24 + 13 + 8] ^= 0xFF
        # Less room left than the driver needs.
        full = vb.volume([core, vb.ffs(vb.name(6), 0x01, b"\0" * (0x1000 - 72 - len(core) - 24 - 16))], 0x1000)
        followed = vb.volume([nested and vb.walk_files(nested)[0][2], vb.driver(9)], 0x8000)
        stray = bytearray(flat)
        stray[0xF00] = 0x12   # a reader would take it for part of another file once a file ends nearby
        bad_driver = bytearray(vb.our_driver())
        bad_driver[16] ^= 1
        self.assert_refused([
            ("not a PI firmware image", b"\x55" * 4096, None),
            ("is truncated", vb.image(flat)[:0x800], None),
            ("header checksum is wrong", vb.image(bytes(bad_header)), None),
            ("does not fit its volume", vb.image(bytes(oversized)), None),
            ("data checksum 0x12 without the checksum attribute", vb.image(bad_data_checksum), None),
            ("large file in a volume that cannot hold one",
             vb.image(vb.volume([vb.core(), vb.large_ffs(vb.name(6), vb.DRIVER, b"")], 0x1000)), None),
            ("no DXE volume found", vb.image(vb.volume([vb.ffs(vb.name(1), vb.PEIM, b"")], 0x800)), None),
            ("unknown compression", bytes(unknown), None),
            ("LZMA data", bytes(corrupt_lzma), None),
            ("not enough room in the DXE volume", vb.image(full), None),
            ("other files follow it", vb.image(followed), None),
            ("the free space after its last file holds data", vb.image(bytes(stray)), None),
            ("driver file: header checksum is wrong", vb.image(flat), bytes(bad_driver)),
            ("not a DRIVER file", vb.image(flat), vb.ffs(OURS, vb.PEIM, vb.sections(vb.section(vb.PE32, vb.pe())))),
        ])

    def test_a_cut_or_damaged_image_layout(self):
        flat = vb.volume([vb.core()], 0x1000)
        whole = vb.image(flat)
        self.assert_refused([
            # Cut where the start code's volume begins, inside its header, or with bytes after the end.
            ("last firmware volume (at 0x0) holds no SEC core", flat, None),
            ("does not end where its last firmware volume (at 0x0) ends: 0x20 bytes", whole[:0x1020], None),
            ("does not end where its last firmware volume (at 0x1000) ends: 0x8 bytes", whole + b"\xff" * 8, None),
            ("firmware volume at 0x1000 is truncated", whole[:0x1048], None),
            # The start code's volume and the main volume with a wrong header checksum.
            ("firmware volume at 0x1000: header checksum is wrong", damaged(whole, 0x1000 + 50), None),
            ("firmware volume at 0x0: header checksum is wrong", damaged(whole, 50), None),
            # The whole image twice: the driver would go beside the core that never runs.
            ("the image holds 2 DXE cores, in firmware volume at 0x0; firmware volume at 0x1200", whole + whole, None),
        ])

    def test_every_single_bit_flip_of_the_start_codes_volume_header(self):
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        from pi.embed import embed  # noqa: E402
        from pi.formats import ImageError  # noqa: E402
        whole = vb.image(vb.volume([vb.core()], 0x1000))
        embed(whole, vb.our_driver())
        accepted = []
        for bit in range(72 * 8):
            image = bytearray(whole)
            image[0x1000 + bit // 8] ^= 1 << bit % 8
            try:
                embed(bytes(image), vb.our_driver())
                accepted.append(bit)
            except ImageError:
                pass
        self.assertEqual(accepted, [])

    def test_the_stock_image_cut_at_or_inside_its_start_code_or_with_its_header_flipped(self):
        if not os.path.exists(STOCK):
            self.skipTest("no %s (package ovmf)" % STOCK)
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        from pi.embed import embed  # noqa: E402
        from pi.formats import ImageError  # noqa: E402
        with open(STOCK, "rb") as f:
            image = f.read()
        sec = 0x348000
        damaged_images = [("cut at 0x%x" % cut, image[:cut]) for cut in (sec, sec + 1, sec + 0x28, sec + 0x47)]
        for bit in range(72 * 8):
            flipped = bytearray(image)
            flipped[sec + bit // 8] ^= 1 << bit % 8
            damaged_images.append(("bit %d of the SEC volume header" % bit, bytes(flipped)))
        accepted = []
        for what, data in damaged_images:
            try:
                embed(data, vb.our_driver())
                accepted.append(what)
            except ImageError:
                pass
        self.assertEqual(accepted, [])

    def test_a_checksummed_section_with_a_wrong_crc(self):
        dxe = vb.volume([vb.core()], 0x800)
        body = vb.crc32_section(vb.section(vb.FV_SECTION, dxe))
        # A byte of the DXE core's image, which nothing but the CRC covers.
        at = body.index(b"core")
        image = vb.image(vb.volume([vb.ffs(vb.name(2), vb.FV_IMAGE, damaged(body, at))], 0x1000))
        self.assert_refused([("CRC32 section's CRC is wrong", image, None)])

    def test_an_image_for_another_machine(self):
        def only(f):
            return vb.image(vb.volume([f], 0x1000))
        ia32_driver = vb.ffs(vb.name(4), vb.DRIVER, vb.sections(vb.section(vb.PE32, vb.pe(b"x", vb.IA32))))
        self.assert_refused([
            ("its DXE core is for IA32 (machine 0x014c), the driver for x86-64", only(vb.core(vb.IA32)), None),
            ("its DXE core is for AArch64 (machine 0xaa64)", only(vb.core(vb.AARCH64)), None),
            ("its DRIVER files are for IA32", only(ia32_driver), None),
            # A copy of ours from an earlier run says nothing of the platform.
            ("its DRIVER files are for IA32", vb.image(vb.volume([vb.our_driver(), ia32_driver], 0x1000)), None),
            # Laid out as such a machine's flash, with no start code at the top:
            # the machine is what is wrong, not the layout.
            ("its DXE core is for AArch64", vb.volume([vb.core(vb.AARCH64)], 0x1000) + b"\0" * 0x1000, None),
            ("not a PE image", only(vb.ffs(vb.name(5), vb.DXE_CORE, vb.sections(vb.section(vb.PE32, b"MZcore")))),
             None),
        ])

    def test_the_stock_ia32_image(self):
        ia32 = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
        if not os.path.exists(ia32):
            self.skipTest("no %s (package ovmf-ia32)" % ia32)
        with open(ia32, "rb") as f:
            self.assert_refused([("its DXE core is for IA32", f.read(), None)])

    def test_the_stock_aarch64_images(self):
        for path in ("/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd"):
            with self.subTest(path):
                if not os.path.exists(path):
                    self.skipTest("no %s (package qemu-efi-aarch64)" % path)
                with open(path, "rb") as f:
                    self.assert_refused([("its DXE core is for AArch64 (machine 0xaa64)", f.read(), None)])

    def test_a_driver_file_the_firmware_would_not_start(self):
        image = vb.image(vb.volume([vb.core()], 0x1000))
        good = vb.pe(b"ours")
        pe_at = 24 + 4
        broken_signature = bytearray(good)
        broken_signature[65] ^= 0x20
        large = vb.large_ffs(OURS, vb.DRIVER, vb.sections(vb.section(vb.PE32, good)))
        self.assert_refused([
            ("driver file: data checksum is wrong", image, damaged(vb.our_driver(), pe_at + len(good) - 2)),
            ("no PE signature", image, vb.our_driver(image=bytes(broken_signature))),
            ("no PE signature", image, vb.our_driver(image=b"MZ" + b"\0" * (len(good) - 2))),
            ("is for AArch64", image, vb.our_driver(image=vb.pe(b"ours", vb.AARCH64))),
            ("the image is an application (subsystem 10)", image,
             vb.our_driver(image=vb.pe(b"ours", subsystem=vb.APPLICATION))),
            ("headers of 0xf0 bytes", image, vb.our_driver(image=good[:0xC0])),
            ("section 0 lies at 0xf0..0xf4, past the image's 0xf2 bytes", image, vb.our_driver(image=good[:-2])),
            ("another file than this tool puts in", image,
             vb.ffs(vb.name(0x77), vb.DRIVER, vb.sections(vb.section(vb.PE32, good)))),
            ("large header, which the DXE volume", image, large),
        ])
        # The same large-header file goes into a volume that can hold it.
        ffs3 = vb.image(vb.volume([vb.core()], 0x1000, fs=vb.FFS3))
        self.assertEqual(len(self.ours(self.embed(ffs3, large)[:0x1000])), 1)


class FuzzerRegressions(EmbedCase):
    """The inputs the fuzzer keeps replaying must still reach the check each
    one was kept for; an input refused earlier for another reason would
    guard nothing."""
    FOLDER = os.path.join(ROOT, "fuzz", "corpus", "embed_driver_fuzz", "regression")
    EXPECTED = {
        "crc32_section_over_damaged_contents.fd": "CRC32 section's CRC is wrong",
        "cut_inside_the_start_code_volume_header.fd": "does not end where its last firmware volume (at 0x0) ends",
        "cut_where_the_start_code_volume_begins.fd": "last firmware volume (at 0x0) holds no SEC core",
        "data_in_free_space_after_compressed_file.fd": "the free space after its last file holds data",
        "dxe_core_not_a_pe_image.fd": "PE32 section: not a PE image",
        # No core, our earlier copy first and another driver unreadable: the
        # machine was read from our copy, and the output, with the copy
        # moved last, was refused; now the unreadable driver is met first
        # on every run.
        "earlier_copy_before_an_unreadable_driver_without_core.fd": "optional header magic 0x0200 is neither",
        "dxe_core_of_another_machine.fd": "its DXE core is for IA32",
        "image_laid_twice.fd": "the image holds 2 DXE cores",
        # The first DRIVER file is an earlier copy of ours, the next one's PE is
        # cut: the machine is read from the cut one, on every run alike.
        "driver_machine_read_past_an_earlier_copy_of_ours.fd": "headers of 0x0 bytes (section table to 0xf0) run past",
        "main_volume_header_checksum.fd": "firmware volume at 0x0: header checksum is wrong",
        "start_code_volume_header_checksum.fd": "firmware volume at 0x800: header checksum is wrong",
        "volume_section_longer_than_its_volume.fd": None,   # accepted, its tail kept
    }

    def test_each_kept_input_meets_its_own_check(self):
        self.assertEqual(sorted(os.listdir(self.FOLDER)), sorted(self.EXPECTED))
        for leaf, expected in self.EXPECTED.items():
            with self.subTest(leaf):
                with open(os.path.join(self.FOLDER, leaf), "rb") as f:
                    image = f.read()
                r = self.run_tool(image, out="kept.fd")
                if expected is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with open(self.path("kept.fd"), "rb") as f:
                        kept = f.read()
                    self.assertEqual(self.embed(kept), kept, "the output reads again and a second run keeps it")
                else:
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn(expected, r.stderr)
                    self.assertFalse(os.path.exists(self.path("kept.fd")))


class Written(EmbedCase):
    """What is written where: only regular files, never the input, never a
    file its owner made read-only; errors name OUT."""

    def setUp(self):
        super().setUp()
        self.image = vb.image(vb.volume([vb.core()], 0x1000))
        with open(self.path("in.fd"), "wb") as f:
            f.write(self.image)
        with open(self.path("driver.ffs"), "wb") as f:
            f.write(vb.our_driver())

    def tool(self, out, image=None, driver=None):
        return subprocess.run([sys.executable, EMBED, "--ffs", driver or self.path("driver.ffs"),
                               image or self.path("in.fd"), out], capture_output=True, text=True)

    def assert_refused(self, r, expected):
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn(expected, r.stderr)
        self.assertNotIn(".partial-", r.stderr)
        self.assertEqual([n for n in os.listdir(self.dir.name) if n.startswith(".partial-")], [])

    def test_the_input_itself_by_its_name_a_hard_link_or_a_symbolic_link(self):
        os.link(self.path("in.fd"), self.path("hard.fd"))
        os.symlink(self.path("in.fd"), self.path("soft.fd"))
        for out in ("in.fd", "hard.fd", "soft.fd"):
            with self.subTest(out):
                self.assert_refused(self.tool(self.path(out)), "is the input %s itself" % self.path("in.fd"))
                with open(self.path("in.fd"), "rb") as f:
                    self.assertEqual(f.read(), self.image, "the input is untouched")
        self.assert_refused(self.tool(self.path("driver.ffs")), "is the input")

    def test_a_read_only_file_is_kept_as_it_is(self):
        out = self.path("locked.fd")
        with open(out, "wb") as f:
            f.write(b"kept")
        os.chmod(out, 0o444)
        self.assert_refused(self.tool(out), "%s is read-only: not replaced" % out)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"kept")
        self.assertEqual(os.stat(out).st_mode & 0o777, 0o444)

    def test_a_device_node_pipe_or_directory_is_never_replaced(self):
        nodes = {"pipe": (os.mkfifo, "is a named pipe"), "dir": (os.mkdir, "is a directory")}
        try:
            # A node with the numbers of /dev/null, made here so a failing run replaces nothing else.
            os.mknod(self.path("device"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            nodes["device"] = (None, "is a character device")
        except PermissionError:
            pass
        for leaf, (make, expected) in nodes.items():
            with self.subTest(leaf):
                if make:
                    make(self.path(leaf))
                self.assert_refused(self.tool(self.path(leaf)), self.path(leaf) + " " + expected)
                st = os.lstat(self.path(leaf))
                self.assertFalse(stat.S_ISREG(st.st_mode), "still the node it was")

    def test_through_a_symbolic_link_the_file_it_names_is_replaced(self):
        with open(self.path("current.fd"), "wb") as f:
            f.write(b"old image")
        os.chmod(self.path("current.fd"), 0o640)
        os.symlink("current.fd", self.path("link.fd"))
        r = self.tool(self.path("link.fd"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("through the symbolic link, to %s" % self.path("current.fd"), r.stdout)
        self.assertTrue(os.path.islink(self.path("link.fd")), "the link stays")
        with open(self.path("current.fd"), "rb") as f:
            self.assertEqual(len(f.read()), len(self.image))
        self.assertEqual(os.stat(self.path("current.fd")).st_mode & 0o777, 0o640, "the mode is kept")

    def test_an_error_while_writing_names_the_output(self):
        out = self.path("missing/out.fd")
        self.assert_refused(self.tool(out), "cannot write %s: No such file or directory" % out)

    def test_a_write_that_fails_half_way_names_the_output_and_leaves_nothing(self):
        def small_files():
            # Files may grow to 4 KiB: the temporary output fails on its way.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        out = self.path("out.fd")
        r = subprocess.run([sys.executable, EMBED, "--ffs", self.path("driver.ffs"), self.path("in.fd"), out],
                           capture_output=True, text=True, preexec_fn=small_files)
        self.assert_refused(r, "cannot write %s: File too large" % out)
        self.assertEqual(len(r.stderr.splitlines()), 1)
        self.assertFalse(os.path.exists(out))

    def test_a_large_regular_file_is_refused_by_its_size_unread(self):
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        from pi.formats import ImageError  # noqa: E402
        from pi.input_file import read_input  # noqa: E402
        with open(self.path("huge.fd"), "wb") as f:
            f.truncate(3 << 30)   # sparse
        tracemalloc.start()
        try:
            with self.assertRaisesRegex(ImageError, "larger than 64 MiB"):
                read_input(self.path("huge.fd"))
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        self.assertLess(peak, 1 << 20, "nothing of it was read")

    def test_inputs_larger_than_any_firmware_image_are_not_read(self):
        with open(self.path("huge.fd"), "wb") as f:
            f.truncate(64 << 20 | 1)   # sparse: nothing of it is on disk
        for image, driver in ((self.path("huge.fd"), None), ("/dev/zero", None), (None, "/dev/zero")):
            with self.subTest(image=image, driver=driver):
                r = self.tool(self.path("out.fd"), image, driver)
                self.assert_refused(r, "is larger than 64 MiB, more than any firmware image: not read")
                self.assertNotIn("Traceback", r.stderr)
                self.assertFalse(os.path.exists(self.path("out.fd")))


if __name__ == "__main__":
    unittest.main()
