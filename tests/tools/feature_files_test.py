"""The whole feature in one image: make-ffs --kind for the caller and the F11
registration, and embed-driver putting several files in one rewrite."""

import os
import subprocess
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import volume_builder as vb  # noqa: E402

EMBED = os.path.join(ROOT, "tools", "embed-driver")
MAKE_FFS = os.path.join(ROOT, "tools", "make-ffs")
APPLICATION = vb.APPLICATION_FILE
DEPEX = 0x13
VARIABLE = uuid.UUID("1E5668E2-8481-11D4-BCF1-0080C73C8881").bytes_le
VARIABLE_WRITE = uuid.UUID("6441F818-6362-4E44-B570-7DBA31DD2453").bytes_le


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, leaf):
        return os.path.join(self.dir.name, leaf)

    def write(self, leaf, data):
        with open(self.path(leaf), "wb") as f:
            f.write(data)
        return self.path(leaf)

    def read(self, leaf):
        with open(self.path(leaf), "rb") as f:
            return f.read()


class MakeFfsKinds(Case):
    def make(self, kind, image):
        return subprocess.run([sys.executable, MAKE_FFS, "--kind", kind, "--guid", str(uuid.UUID(int=7)).upper(),
                               "--name", "X", "--version", "1.0", self.write("in.efi", image), self.path("out.ffs")],
                              capture_output=True, text=True)

    def test_the_caller_is_an_application_file_without_a_dependency_expression(self):
        r = self.make("application", vb.pe(subsystem=vb.APPLICATION))
        self.assertEqual(r.returncode, 0, r.stderr)
        data = self.read("out.ffs")
        self.assertEqual(data[18], APPLICATION)
        kinds = [kind for _, kind, _ in vb.walk_sections(data[24:])]
        self.assertNotIn(DEPEX, kinds)
        self.assertEqual(kinds[0], vb.PE32)

    def test_the_registration_waits_for_variable_reads_and_writes_only(self):
        r = self.make("hotkey", vb.pe())
        self.assertEqual(r.returncode, 0, r.stderr)
        data = self.read("out.ffs")
        self.assertEqual(data[18], vb.DRIVER)
        size = int.from_bytes(data[24:27], "little")
        self.assertEqual(data[27], DEPEX)
        self.assertEqual(data[28:24 + size], b"\x02" + VARIABLE + b"\x02" + VARIABLE_WRITE + b"\x03\x08")

    def test_both_carry_a_real_data_checksum(self):
        for kind, image in [("application", vb.pe(subsystem=vb.APPLICATION)), ("hotkey", vb.pe())]:
            with self.subTest(kind):
                r = self.make(kind, image)
                self.assertEqual(r.returncode, 0, r.stderr)
                data = self.read("out.ffs")
                self.assertEqual(data[19], vb.CHECKSUM_ATTRIBUTE)
                self.assertEqual(sum(data[24:]) + data[17] & 0xFF, 0)

    def test_an_image_the_firmware_would_not_start_as_that_kind_is_refused_with_no_output(self):
        cases = [
            ("application", vb.pe(), "is a boot-service driver (subsystem 11), not an application"),
            ("application", vb.pe(subsystem=vb.APPLICATION, machine=vb.AARCH64), "is for AArch64"),
            ("hotkey", vb.pe(subsystem=vb.APPLICATION), "is an application (subsystem 10)"),
            ("hotkey", vb.pe(subsystem=vb.RUNTIME_DRIVER), "is a runtime driver (subsystem 12)"),
            ("hotkey", vb.pe(machine=vb.IA32), "is for IA32"),
            ("hotkey", vb.pe()[:0xC0], "headers of 0xf0 bytes"),
            ("hotkey", b"MZ" + b"\0" * 0xFE, "no PE signature"),
        ]
        for kind, image, expected in cases:
            with self.subTest(kind=kind, expected=expected):
                r = self.make(kind, image)
                self.assertEqual(r.returncode, 1)
                self.assertIn("make-ffs: error:", r.stderr)
                self.assertIn(expected, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1)
                self.assertFalse(os.path.exists(self.path("out.ffs")))


class EmbedSeveral(Case):
    def embed(self, image, *extra, driver=None, caller=None, hotkey=None):
        args = [sys.executable, EMBED, "--ffs", self.write("d.ffs", driver or vb.our_driver()),
                "--caller", self.write("c.ffs", caller or vb.our_caller()),
                "--hotkey", self.write("h.ffs", hotkey or vb.our_hotkey()), *extra,
                self.write("in.fd", image), self.path("out.fd")]
        return subprocess.run(args, capture_output=True, text=True)

    def names(self, image):
        return [h[:16] for _, h, _ in vb.walk_files(image)]

    def test_all_three_go_after_the_last_file_in_order_and_a_second_run_adds_nothing(self):
        image = vb.image(vb.volume([vb.core()], 0x1000))
        r = self.embed(image)
        self.assertEqual(r.returncode, 0, r.stderr)
        once = self.read("out.fd")
        self.assertEqual(self.names(once), [vb.name(5), vb.OURS, vb.OUR_CALLER, vb.OUR_HOTKEY])
        for pos, header, whole in vb.walk_files(once)[1:]:
            self.assertEqual(pos % 8, 0)
            self.assertEqual(header[23], 0xF8, "state of a valid file on erased-high flash")
            self.assertEqual(sum(whole[24:]) + header[17] & 0xFF, 0, "data checksum")
        r = self.embed(once)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("out.fd"), once)

    def test_earlier_copies_followed_by_other_files_become_pad_files(self):
        image = vb.image(vb.volume([vb.core(), vb.our_caller(b"old"), vb.driver(6)], 0x1000))
        r = self.embed(image)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = self.read("out.fd")
        after = vb.walk_files(out)
        self.assertEqual(after[1][1][18], vb.PAD)
        self.assertEqual(self.names(out)[2:], [vb.name(6), vb.OURS, vb.OUR_CALLER, vb.OUR_HOTKEY])

    def test_refusals_name_the_fault_and_write_nothing(self):
        flat = vb.volume([vb.core()], 0x1000)
        image = vb.image(flat)
        other_vendors = vb.ffs(vb.name(0x78), APPLICATION,
                               vb.sections(vb.section(vb.PE32, vb.pe(subsystem=vb.APPLICATION))))
        cases = [
            ("not enough room", {}, vb.image(vb.volume([vb.core()], 0x180))),
            ("not an APPLICATION file", {"caller": vb.our_driver()}, image),
            ("not a DRIVER file", {"hotkey": vb.our_caller()}, image),
            # Each file is taken only under its own name: another vendor's,
            # or one of ours in the other's place.
            ("its name is 00000000-0000-0000-0000-000000001078, not 7AEFFDA6", {"caller": other_vendors}, image),
            ("its name is C36D698B-0BBA-4F4C-9CA6-1F9B2C3BB17C, not 1B37BBE6", {"hotkey": vb.our_driver()}, image),
            ("its name is 1B37BBE6-DF14-487D-94A2-91BF29EDF4D5, not C36D698B", {"driver": vb.our_hotkey()}, image),
            # The images inside are checked as the firmware would start them.
            ("application file, PE32 section: the image is a boot-service driver",
             {"caller": vb.our_caller(image=vb.pe())}, image),
            ("hot-key driver file, PE32 section: the image is for IA32",
             {"hotkey": vb.our_hotkey(image=vb.pe(machine=vb.IA32))}, image),
            ("application file, PE32 section: not a PE image", {"caller": vb.our_caller(image=b"MZ" + b"\0" * 8)},
             image),
            ("application file: data checksum is wrong", {"caller": vb.our_caller()[:-1] + b"\1"}, image),
            # What is refused for the driver alone is refused for all three.
            ("its DXE core is for IA32", {}, vb.image(vb.volume([vb.core(vb.IA32)], 0x1000))),
            ("holds no SEC core", {}, flat),
            ("does not end where its last firmware volume", {}, image[:0x1020]),
            ("has a large header, which the DXE volume",
             {"caller": vb.large_ffs(vb.OUR_CALLER, APPLICATION,
                                     vb.sections(vb.section(vb.PE32, vb.pe(subsystem=vb.APPLICATION))))}, image),
        ]
        for expected, files, img in cases:
            with self.subTest(expected):
                if os.path.exists(self.path("out.fd")):
                    os.remove(self.path("out.fd"))
                r = self.embed(img, **files)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn("embed-driver: error:", r.stderr)
                self.assertIn(expected, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1)
                self.assertFalse(os.path.exists(self.path("out.fd")))

    def test_driver_only_puts_the_driver_alone(self):
        image = vb.image(vb.volume([vb.core()], 0x1000))
        r = subprocess.run([sys.executable, EMBED, "--driver-only", "--ffs", self.write("d.ffs", vb.our_driver()),
                            self.write("in.fd", image), self.path("out.fd")], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.names(self.read("out.fd")), [vb.name(5), vb.OURS])
        r = self.embed(image, "--driver-only")
        self.assertEqual(r.returncode, 1)
        self.assertIn("--driver-only", r.stderr)


if __name__ == "__main__":
    unittest.main()
