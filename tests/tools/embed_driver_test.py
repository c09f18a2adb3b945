"""tools/embed-driver on volumes built here and on the stock firmware image:
where the driver lands, what around it is rewritten, and that bad input gets
a clear error and no output file."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import volume_builder as vb  # noqa: E402

EMBED = os.path.join(ROOT, "tools", "embed-driver")
STOCK = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OURS = vb.name(0x77)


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
            f.write(driver if driver is not None else vb.driver(0x77, b"ours"))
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
        self.assertEqual(header[17], 0xAA, "data checksum convention")
        self.assertEqual(header[23], 0xF8 if erase == 0xFF else 0x07, "state")
        self.assertEqual(int.from_bytes(header[20:23], "little"), len(whole))

    def ours(self, vol):
        return [(pos, h, w) for pos, h, w in vb.walk_files(vol) if h[:16] == OURS]


class FlatVolume(EmbedCase):
    def test_appended_after_the_last_file_at_an_eight_byte_boundary(self):
        files = [vb.ffs(vb.name(5), vb.DXE_CORE, vb.sections(vb.section(vb.PE32, b"MZcore"))), vb.driver(6, b"x")]
        image = vb.volume(files, 0x1000)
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
        files = [vb.ffs(vb.name(5), vb.DXE_CORE, vb.sections(vb.section(vb.PE32, b"MZcore")), erase=0)]
        image = vb.volume(files, 0x1000, erase=0)
        out = self.embed(image)
        [(pos, header, whole)] = self.ours(out)
        self.assert_valid_file(header, whole, erase=0)
        self.assertEqual(out[pos + len(whole):], b"\0" * (len(out) - pos - len(whole)))

    def test_without_a_dxe_core_the_volume_with_the_most_drivers_is_chosen(self):
        few = vb.volume([vb.driver(1)], 0x800)
        many = vb.volume([vb.driver(2), vb.driver(3)], 0x800)
        out = self.embed(few + many)
        self.assertEqual(self.ours(out[:0x800]), [])
        self.assertEqual(len(self.ours(out[0x800:])), 1)

    def test_a_second_run_replaces_the_copy_instead_of_adding_one(self):
        image = vb.volume([vb.ffs(vb.name(5), vb.DXE_CORE, vb.sections(vb.section(vb.PE32, b"MZcore")))], 0x1000)
        once = self.embed(image)
        self.assertEqual(self.embed(once), once)
        newer = self.embed(once, vb.driver(0x77, b"a newer build, longer"))
        [(_, _, whole)] = self.ours(newer)
        self.assertIn(b"a newer build, longer", whole)

    def test_an_earlier_copy_followed_by_other_files_becomes_a_pad_file(self):
        core = vb.ffs(vb.name(5), vb.DXE_CORE, vb.sections(vb.section(vb.PE32, b"MZcore")))
        old = vb.driver(0x77, b"old copy")
        image = vb.volume([core, old, vb.driver(6)], 0x1000)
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
        core = vb.ffs(vb.name(5), vb.DXE_CORE, vb.sections(vb.section(vb.PE32, b"MZcore" * 50)))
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
        self.assertEqual(out[pos + len(outer_file):], b"\xff" * (len(out) - pos - len(outer_file)))

    def test_inside_a_crc32_section_the_checksum_is_redone_and_other_guids_are_refused(self):
        core = vb.ffs(vb.name(5), vb.DXE_CORE, vb.sections(vb.section(vb.PE32, b"MZcore")))
        dxe = vb.volume([core], 0x800)
        crc = vb.volume([vb.ffs(vb.name(2), vb.FV_IMAGE, vb.crc32_section(vb.section(vb.FV_SECTION, dxe)))], 0x1000)
        out = self.embed(crc)
        [(_, header, outer_file)] = vb.walk_files(out)
        self.assert_valid_file(header, outer_file)
        guided = vb.walk_sections(outer_file[24:])[0][2]
        contents = guided[28:]
        self.assertEqual(struct.unpack_from("<I", guided, 24)[0], zlib.crc32(contents))
        self.assertEqual(len(self.ours(contents[4:])), 1)

        signed = vb.volume([vb.ffs(vb.name(2), vb.FV_IMAGE,
                                   vb.crc32_section(vb.section(vb.FV_SECTION, dxe), guid=vb.name(0x55)))], 0x1000)
        r = self.run_tool(signed, out="signed.fd")
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot rewrite GUID-defined section", r.stderr)
        self.assertFalse(os.path.exists(self.path("signed.fd")))

    def test_a_volume_section_longer_than_its_volume_keeps_its_tail(self):
        core = vb.ffs(vb.name(5), vb.DXE_CORE, vb.sections(vb.section(vb.PE32, b"MZcore")))
        dxe = vb.volume([core], 0x800)
        image = vb.volume([vb.ffs(vb.name(2), vb.FV_IMAGE, vb.section(vb.FV_SECTION, dxe + b"tail"))], 0x1000)
        out = self.embed(image)
        [(_, header, outer_file)] = vb.walk_files(out)
        self.assert_valid_file(header, outer_file)
        [(_, _, fv_section)] = vb.walk_sections(outer_file[24:])
        self.assertEqual(int.from_bytes(fv_section[:3], "little"), 4 + len(dxe) + 4)
        self.assertEqual(fv_section[-4:], b"tail")
        self.assertEqual(self.embed(out), out, "the output reads again")

    def test_a_dictionary_below_the_encoders_least_is_raised_to_it(self):
        core = vb.ffs(vb.name(5), vb.DXE_CORE, vb.sections(vb.section(vb.PE32, b"MZcore")))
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


class Refused(EmbedCase):
    def test_bad_input_gets_an_error_and_no_output_file(self):
        core = vb.ffs(vb.name(5), vb.DXE_CORE, vb.sections(vb.section(vb.PE32, b"MZcore")))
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
        full = vb.volume([core, vb.ffs(vb.name(6), 0x01, b"\0" * (0x1000 - 72 - 64))], 0x1000)
        followed = vb.volume([nested and vb.walk_files(nested)[0][2], vb.driver(9)], 0x8000)
        stray = bytearray(flat)
        stray[0xF00] = 0x12   # a reader would take it for part of another file once a file ends nearby
        bad_driver = bytearray(vb.driver(0x77))
        bad_driver[16] ^= 1
        cases = [
            ("not a PI firmware image", b"\x55" * 4096, None),
            ("is truncated", flat[:0x800], None),
            ("header checksum is wrong", bytes(bad_header), None),
            ("does not fit its volume", bytes(oversized), None),
            ("data checksum 0x12 without the checksum attribute", bad_data_checksum, None),
            ("no DXE volume found", vb.volume([vb.ffs(vb.name(1), vb.PEIM, b"")], 0x800), None),
            ("unknown compression", bytes(unknown), None),
            ("LZMA data", bytes(corrupt_lzma), None),
            ("not enough room in the DXE volume", full, None),
            ("other files follow it", followed, None),
            ("the free space after its last file holds data", bytes(stray), None),
            ("driver file: header checksum is wrong", flat, bytes(bad_driver)),
            ("not a DRIVER file", flat, vb.ffs(OURS, vb.PEIM, vb.sections(vb.section(vb.PE32, b"MZ")))),
        ]
        for expected, image, driver in cases:
            with self.subTest(expected):
                r = self.run_tool(image, driver, out=expected[:8].replace(" ", "_") + ".fd")
                self.assertEqual(r.returncode, 1)
                self.assertIn("embed-driver: error:", r.stderr)
                self.assertIn(expected, r.stderr)
                self.assertNotIn("Traceback", r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(sorted(os.listdir(self.dir.name)), ["driver.ffs", "in.fd"], "no output file")


if __name__ == "__main__":
    unittest.main()
