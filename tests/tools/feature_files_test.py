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
APPLICATION = 0x09
DEPEX = 0x13
VARIABLE = uuid.UUID("1E5668E2-8481-11D4-BCF1-0080C73C8881").bytes_le
VARIABLE_WRITE = uuid.UUID("6441F818-6362-4E44-B570-7DBA31DD2453").bytes_le


def pe(subsystem):
    """The least PE image make-ffs reads: DOS header, signature, subsystem."""
    image = bytearray(0x100)
    image[0:2] = b"MZ"
    image[0x3C:0x40] = (0x40).to_bytes(4, "little")
    image[0x40:0x44] = b"PE\0\0"
    image[0x40 + 24 + 68:0x40 + 24 + 70] = subsystem.to_bytes(2, "little")
    return bytes(image)


def application(n, payload=b"caller"):
    return vb.ffs(vb.name(n), APPLICATION, vb.sections(vb.section(vb.PE32, b"MZ" + payload)))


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
        r = self.make("application", pe(10))
        self.assertEqual(r.returncode, 0, r.stderr)
        data = self.read("out.ffs")
        self.assertEqual(data[18], APPLICATION)
        kinds = [kind for _, kind, _ in vb.walk_sections(data[24:])]
        self.assertNotIn(DEPEX, kinds)
        self.assertEqual(kinds[0], vb.PE32)

    def test_the_registration_waits_for_variable_reads_and_writes_only(self):
        r = self.make("hotkey", pe(11))
        self.assertEqual(r.returncode, 0, r.stderr)
        data = self.read("out.ffs")
        self.assertEqual(data[18], vb.DRIVER)
        size = int.from_bytes(data[24:27], "little")
        self.assertEqual(data[27], DEPEX)
        self.assertEqual(data[28:24 + size], b"\x02" + VARIABLE + b"\x02" + VARIABLE_WRITE + b"\x03\x08")

    def test_an_image_of_the_other_kind_is_refused_with_no_output(self):
        for kind, subsystem in [("application", 11), ("hotkey", 10)]:
            with self.subTest(kind):
                r = self.make(kind, pe(subsystem))
                self.assertEqual(r.returncode, 1)
                self.assertIn("make-ffs: error:", r.stderr)
                self.assertFalse(os.path.exists(self.path("out.ffs")))


class EmbedSeveral(Case):
    CORE = vb.core()

    def embed(self, image, *extra, driver=None, caller=None, hotkey=None):
        args = [sys.executable, EMBED, "--ffs", self.write("d.ffs", driver or vb.our_driver()),
                "--caller", self.write("c.ffs", caller or application(0x78)),
                "--hotkey", self.write("h.ffs", hotkey or vb.driver(0x79, b"hotkey")), *extra,
                self.write("in.fd", image), self.path("out.fd")]
        return subprocess.run(args, capture_output=True, text=True)

    def names(self, image):
        return [h[:16] for _, h, _ in vb.walk_files(image)]

    def test_all_three_go_after_the_last_file_in_order_and_a_second_run_adds_nothing(self):
        image = vb.image(vb.volume([self.CORE], 0x1000))
        r = self.embed(image)
        self.assertEqual(r.returncode, 0, r.stderr)
        once = self.read("out.fd")
        self.assertEqual(self.names(once), [vb.name(5), vb.OURS, vb.name(0x78), vb.name(0x79)])
        for pos, header, _ in vb.walk_files(once)[1:]:
            self.assertEqual(pos % 8, 0)
            self.assertEqual(header[23], 0xF8, "state of a valid file on erased-high flash")
        r = self.embed(once)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("out.fd"), once)

    def test_earlier_copies_followed_by_other_files_become_pad_files(self):
        image = vb.image(vb.volume([self.CORE, application(0x78, b"old"), vb.driver(6)], 0x1000))
        r = self.embed(image)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = self.read("out.fd")
        after = vb.walk_files(out)
        self.assertEqual(after[1][1][18], vb.PAD)
        self.assertEqual(self.names(out)[2:], [vb.name(6), vb.OURS, vb.name(0x78), vb.name(0x79)])

    def test_refusals_name_the_fault_and_write_nothing(self):
        image = vb.image(vb.volume([self.CORE], 0x1000))
        twin = vb.ffs(vb.OURS, vb.DRIVER, vb.sections(vb.section(vb.PE32, vb.pe(b"twin"))))
        cases = [
            ("not enough room", {}, vb.image(vb.volume([self.CORE], 0x180))),
            ("not an APPLICATION file", {"caller": vb.driver(0x78)}, image),
            ("not a DRIVER file", {"hotkey": application(0x79)}, image),
            ("same name GUID", {"hotkey": twin}, image),
            # The refusals of the driver put alone hold for the whole feature.
            ("another file than this tool puts in", {"driver": vb.driver(0x77)}, image),
            ("holds no SEC core", {}, vb.volume([self.CORE], 0x1000)),
            ("another machine", {}, vb.image(vb.volume([vb.core(machine=0x14C)], 0x1000))),
        ]
        for expected, files, img in cases:
            with self.subTest(expected):
                if os.path.exists(self.path("out.fd")):
                    os.remove(self.path("out.fd"))
                r = self.embed(img, **files)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(expected, r.stderr)
                self.assertFalse(os.path.exists(self.path("out.fd")))

    def test_driver_only_puts_the_driver_alone(self):
        # The driver alone goes through the driver's own route, which takes
        # no file but ours, in an image with a DXE core and the start code.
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
