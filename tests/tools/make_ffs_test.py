"""tools/make-ffs: the dependencies it writes and what it refuses."""

import os
import subprocess
import sys
import tempfile
import unittest
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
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
        r = self.make(b"MZ" + b"\0" * 62)
        self.assertEqual(r.returncode, 0, r.stderr)
        plain = self.depex()
        r = self.make(b"MZ" + b"\0" * 62, "--depend", EXTRA)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.depex(), plain[:-1] + b"\x02" + uuid.UUID(EXTRA).bytes_le + b"\x03\x08")

    def test_refusals_leave_no_output(self):
        for expected, image, extra in [("not a PE image", b"ELF\0" * 16, ()),
                                       ("badly formed", b"MZ" + b"\0" * 62, ("--depend", "not-a-guid"))]:
            with self.subTest(expected):
                r = self.make(image, *extra)
                self.assertEqual(r.returncode, 1)
                self.assertIn("make-ffs: error:", r.stderr)
                self.assertIn(expected, r.stderr)
                self.assertFalse(os.path.exists(self.out))


if __name__ == "__main__":
    unittest.main()
