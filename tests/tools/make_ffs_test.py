"""tools/make-ffs: the dependencies and checksum it writes and what it refuses."""

import os
import re
import subprocess
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import volume_builder as vb  # noqa: E402
MAKE_FFS = os.path.join(ROOT, "tools", "make-ffs")
GUID = "C36D698B-0BBA-4F4C-9CA6-1F9B2C3BB17C"
EXTRA = "5E1F0D7A-29C4-4B0E-8D6B-0E2D1A9C7F31"


class MakeFfs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.efi = os.path.join(self.dir.name, "driver.efi")
        self.out = os.path.join(self.dir.name, "driver.ffs")

    def make(self, image, *extra):
        with open(self.efi, "wb") as f:
            f.write(image)
        return subprocess.run([sys.executable, MAKE_FFS, "--guid", GUID, "--name", "RecoveryLaunch",
                               "--version", "1.0", *extra, self.efi, self.out], capture_output=True, text=True)

    def depex(self):
        with open(self.out, "rb") as f:
            data = f.read()
        size = int.from_bytes(data[24:27], "little")
        self.assertEqual(data[27], 0x13, "the first section is the dependency expression")
        return data[28:24 + size]

    def test_an_added_dependency_is_pushed_and_joined_before_the_end(self):
        r = self.make(vb.pe(b"driver"))
        self.assertEqual(r.returncode, 0, r.stderr)
        plain = self.depex()
        r = self.make(vb.pe(b"driver"), "--depend", EXTRA)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.depex(), plain[:-1] + b"\x02" + uuid.UUID(EXTRA).bytes_le + b"\x03\x08")

    def test_the_build_and_embed_driver_name_the_same_files(self):
        sys.path.insert(0, os.path.join(ROOT, "tools"))
        from pi import driver_file, feature_files  # noqa: E402
        with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
            cmake = f.read()
        with open(os.path.join(ROOT, "hotkey", "image_files.h")) as f:
            header = f.read()
        for variable, value in [("RECOVERY_LAUNCH_FILE_GUID", driver_file.RECOVERY_LAUNCH_FILE_GUID),
                                ("RECOVERY_START_FILE_GUID", feature_files.RECOVERY_START_FILE_GUID),
                                ("RECOVERY_HOTKEY_FILE_GUID", feature_files.RECOVERY_HOTKEY_FILE_GUID)]:
            with self.subTest(variable):
                built = re.search(r"set\(%s (\S+)\)" % variable, cmake).group(1)
                self.assertEqual(built, value)
                if variable != "RECOVERY_LAUNCH_FILE_GUID":
                    self.assertIn('%s = MakeGuid("%s")' % (variable, value), header)
        self.assertEqual(GUID, driver_file.RECOVERY_LAUNCH_FILE_GUID)

    def test_the_data_checksum_is_a_real_one(self):
        r = self.make(vb.pe(b"driver"))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.out, "rb") as f:
            data = f.read()
        self.assertEqual(data[19], 0x40, "the checksum attribute and nothing else")
        self.assertEqual(sum(data[24:]) + data[17] & 0xFF, 0)

    def test_refusals_leave_no_output(self):
        for expected, image, extra in [
                ("not a PE image", b"ELF\0" * 16, ()),
                ("no PE signature", b"MZ" + b"\0" * 62, ()),
                ("the image is an application (subsystem 10)", vb.pe(b"app", subsystem=vb.APPLICATION), ()),
                ("the image is a runtime driver (subsystem 12)", vb.pe(b"rt", subsystem=vb.RUNTIME_DRIVER), ()),
                ("the image is for IA32 (machine 0x014c), not x86-64", vb.pe(b"x", vb.IA32), ()),
                ("'not-a-guid' is not a GUID", vb.pe(b"driver"), ("--depend", "not-a-guid")),
                ("'C36D698B' is not a GUID", vb.pe(b"driver"), ("--guid", "C36D698B"))]:
            with self.subTest(expected):
                r = self.make(image, *extra)
                self.assertEqual(r.returncode, 1)
                self.assertIn("make-ffs: error:", r.stderr)
                self.assertIn(expected, r.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_the_input_is_never_the_output(self):
        with open(self.efi, "wb") as f:
            f.write(vb.pe(b"driver"))
        r = subprocess.run([sys.executable, MAKE_FFS, "--guid", GUID, "--name", "RecoveryLaunch", "--version", "1.0",
                            self.efi, self.efi], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("is the input %s itself" % self.efi, r.stderr)
        with open(self.efi, "rb") as f:
            self.assertEqual(f.read(), vb.pe(b"driver"))


if __name__ == "__main__":
    unittest.main()
