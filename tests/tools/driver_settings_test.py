"""The driver's settings record as tools/driver-settings, make-ffs --settings
and embed-driver --set write it: only the record's bytes change, every
route carries the same record, and what would give a wrong or unsigned
image is refused with no output."""

import os
import shutil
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

TOOLS = os.path.join(ROOT, "tools")
GUID = "C36D698B-0BBA-4F4C-9CA6-1F9B2C3BB17C"

# The record the driver is built with, spelled out byte by byte as the
# driver's image holds it (tests/platform_settings_test.cpp checks the same
# bytes in the built image).
DEFAULT_RECORD = bytes.fromhex(
    "524c534554544e47" "0100" "5800" "6fb9279f"
    "2302000001000000" "7702000001000000" "7802000001000000"
    "6b02000001000000" "0f02000001000000" "7502000001000000" "0200000001000000"
    "336382 6303e61c4b9efa081867c7e017".replace(" ", ""))
RECORD_RAW = 0x400
DEFAULT_LINES = [
    "COLD_RESET_GATE_OFF=547", "PREFERRED_HORIZONTAL_RESOLUTION=631", "PREFERRED_VERTICAL_RESOLUTION=632",
    "ENCRYPTED_BOOT_MODE_ENABLE=619", "USB_HOSTS_CONNECTED=527", "MEMORY_TYPE_RESET_ENABLE=629",
    "MEMORY_TYPE_RESET_PERMIT=63826333-E603-4B1C-9EFA-081867C7E017:2"]
STOCK_OVMF = "".join("%s=absent\n" % line.split("=")[0] for line in DEFAULT_LINES)


def pe_image(record=DEFAULT_RECORD, signed=False, checksum=0, section_name=b".rlset\0\0"):
    """An x86-64 boot-service driver image of two sections, .text and the
    settings section, whose headers and sections all lie inside it, so that
    make-ffs and embed-driver take it as a driver they may pack."""
    coff = struct.pack("<HHIIIHH", vb.X64, 2, 0, 0, 0, 240, 0x2022)
    optional = bytearray(240)
    struct.pack_into("<H", optional, 0, 0x20B)
    struct.pack_into("<I", optional, 60, 0x200)
    struct.pack_into("<H", optional, 68, vb.BOOT_SERVICE_DRIVER)
    struct.pack_into("<I", optional, 64, checksum)
    struct.pack_into("<I", optional, 108, 16)
    if signed:
        struct.pack_into("<II", optional, 112 + 4 * 8, 0x600, 0x20)
    text = b".text\0\0\0" + struct.pack("<IIIIIIHHI", 4, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
    rlset = section_name + struct.pack("<IIIIIIHHI", len(record), 0x2000, 0x200, RECORD_RAW, 0, 0, 0, 0,
                                       0x40000040)
    headers = b"MZ" + b"\0" * 58 + struct.pack("<I", 0x40) + b"PE\0\0" + coff + bytes(optional) + text + rlset
    image = bytearray(headers + b"\0" * (0x200 - len(headers)))
    image += b"\xc3" + b"\0" * 0x1FF
    image += record + b"\0" * (0x200 - len(record))
    return bytes(image)


def record_of(pe):
    return pe[RECORD_RAW:RECORD_RAW + 88]


class SettingsCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, leaf):
        return os.path.join(self.dir.name, leaf)

    def put(self, leaf, data):
        with open(self.path(leaf), "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return self.path(leaf)

    def read(self, leaf):
        with open(self.path(leaf), "rb") as f:
            return f.read()

    def tool(self, name, *args):
        return subprocess.run([sys.executable, os.path.join(TOOLS, name), *args], capture_output=True, text=True)

    def pe32_of(self, ffs):
        [pe] = [whole[4:] for _, kind, whole in vb.walk_sections(ffs[24:]) if kind == vb.PE32]
        return pe


class DriverSettings(SettingsCase):
    def test_shows_the_default_record(self):
        r = self.tool("driver-settings", self.put("in.efi", pe_image()))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), DEFAULT_LINES)

    def test_the_settings_file_is_an_input_no_output_replaces_and_a_device_is_not_read(self):
        cfg = self.put("stock.cfg", STOCK_OVMF)
        efi = self.put("in.efi", pe_image())
        made = self.tool("make-ffs", "--guid", GUID, "--name", "RecoveryLaunch", "--version", "1", efi,
                         self.path("in.ffs"))
        self.assertEqual(made.returncode, 0, made.stderr)
        routes = [
            ("driver-settings", [efi]),
            ("make-ffs", ["--guid", GUID, "--name", "RecoveryLaunch", "--version", "1", efi]),
            ("embed-driver", ["--driver-only", "--ffs", self.path("in.ffs"), self.put("in.fd", b"\0" * 512)]),
        ]
        for tool, args in routes:
            for settings_file, out, message in (
                    (cfg, cfg, "is the input %s itself" % cfg),
                    ("/dev/zero", self.path("out"), "/dev/zero is larger than 1 MiB, more than any settings file")):
                with self.subTest(tool=tool, settings=settings_file):
                    r = self.tool(tool, "--settings", settings_file, *args, out)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertEqual(self.read("stock.cfg"), STOCK_OVMF.encode())
                    self.assertFalse(os.path.exists(self.path("out")))

    def test_a_file_and_single_settings_change_only_the_record(self):
        image = pe_image()
        r = self.tool("driver-settings", "--settings", self.put("stock.cfg", "# the stock firmware\n" + STOCK_OVMF),
                      "--set", "PREFERRED_HORIZONTAL_RESOLUTION=0x10",
                      "--set", "MEMORY_TYPE_RESET_PERMIT=5b7a1c3e-2d4f-4a6b-8c9d-0e1f2a3b4c5d:7",
                      self.put("in.efi", image), self.path("out.efi"))
        self.assertEqual(r.returncode, 0, r.stderr)
        out = self.read("out.efi")
        self.assertEqual(len(out), len(image))
        self.assertEqual(out[:RECORD_RAW] + out[RECORD_RAW + 88:], image[:RECORD_RAW] + image[RECORD_RAW + 88:])
        record = record_of(out)
        entries = struct.unpack_from("<14I", record, 16)
        self.assertEqual(entries, (0, 0, 16, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1))
        self.assertEqual(record[72:88], bytes.fromhex("3e1c7a5b4f2d6b4a8c9d0e1f2a3b4c5d"))
        sealed = record[:12] + b"\0\0\0\0" + record[16:]
        self.assertEqual(struct.unpack_from("<I", record, 12)[0], zlib.crc32(sealed))
        # Shown again, and back to the defaults.
        shown = self.tool("driver-settings", self.path("out.efi")).stdout.splitlines()
        self.assertEqual(shown[1], "PREFERRED_HORIZONTAL_RESOLUTION=16")
        self.assertEqual(shown[0], "COLD_RESET_GATE_OFF=absent")
        back = ["--set=%s=default" % line.split("=")[0] for line in DEFAULT_LINES]
        r = self.tool("driver-settings", *back, self.path("out.efi"), self.path("again.efi"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("again.efi"), image)

    def test_a_pe_checksum_is_made_right_again(self):
        image = pe_image(checksum=0x1234)
        r = self.tool("driver-settings", "--set", "USB_HOSTS_CONNECTED=absent", self.put("in.efi", image),
                      self.path("out.efi"))
        self.assertEqual(r.returncode, 0, r.stderr)
        out = bytearray(self.read("out.efi"))
        stored = struct.unpack_from("<I", out, 0x40 + 24 + 64)[0]
        out[0x40 + 24 + 64:0x40 + 24 + 68] = b"\0\0\0\0"
        total = 0
        for (word,) in struct.iter_unpack("<H", bytes(out)):
            total = (total + word) & 0xFFFF if total + word <= 0xFFFF else (total + word - 0xFFFF)
        self.assertEqual(stored, total + len(out))

    def test_refusals_write_nothing(self):
        damaged = bytearray(DEFAULT_RECORD)
        damaged[16] ^= 1
        cases = [
            ("signed", pe_image(signed=True), ["--set", "USB_HOSTS_CONNECTED=absent"], "signed"),
            ("no record section", pe_image(section_name=b".data\0\0\0"), ["--set", "USB_HOSTS_CONNECTED=1"],
             "no .rlset section"),
            ("damaged record", pe_image(record=bytes(damaged)), ["--set", "USB_HOSTS_CONNECTED=1"], "damaged"),
            ("cut short", pe_image(record=DEFAULT_RECORD[:80]), ["--set", "USB_HOSTS_CONNECTED=1"], "holds 80 bytes"),
            ("unknown name", pe_image(), ["--set", "USB_CONNECTED=1"], "want NAME=VALUE"),
            ("bad number", pe_image(), ["--set", "USB_HOSTS_CONNECTED=five"], "not a token number"),
            ("too large", pe_image(), ["--set", "USB_HOSTS_CONNECTED=0x100000000"], "32 bits"),
            ("PI token without its space", pe_image(), ["--set", "MEMORY_TYPE_RESET_PERMIT=2"], "TOKEN-SPACE-GUID"),
            ("named twice", pe_image(), ["--settings", "twice"], "set twice"),
            ("not a PE image", b"\0" * 512, ["--set", "USB_HOSTS_CONNECTED=1"], "not a PE image"),
        ]
        self.put("twice", "USB_HOSTS_CONNECTED=1\nUSB_HOSTS_CONNECTED=absent\n")
        for n, (what, image, args, message) in enumerate(cases):
            with self.subTest(what):
                args = [self.path(a) if a == "twice" else a for a in args]
                # An output of its own per case, so one wrongly written file
                # does not fail the cases after it.
                out = self.path("out%d.efi" % n)
                r = self.tool("driver-settings", *args, self.put("in.efi", image), out)
                self.assertEqual(r.returncode, 1, what)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out))


@unittest.skipUnless(shutil.which("sbsign") and shutil.which("sbverify") and shutil.which("openssl"),
                     "needs sbsign, sbverify (sbsigntool) and openssl")
class SignedImages(SettingsCase):
    """Settings are fixed before the image is signed: the signature covers
    the record, so the order is set, then sign, and never the other way."""

    def sign(self, image, signed):
        if not os.path.exists(self.path("key.pem")):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.path("key.pem"),
                            "-out", self.path("cert.pem"), "-days", "1", "-subj", "/CN=settings test"],
                           check=True, capture_output=True)
        subprocess.run(["sbsign", "--key", self.path("key.pem"), "--cert", self.path("cert.pem"), "--output",
                        self.path(signed), self.path(image)], check=True, capture_output=True)

    def verifies(self, leaf):
        return subprocess.run(["sbverify", "--cert", self.path("cert.pem"), self.path(leaf)],
                              capture_output=True).returncode == 0

    def test_settings_set_before_signing_stay_and_are_read_from_the_signed_image_and_its_file(self):
        r = self.tool("driver-settings", "--settings", self.put("stock.cfg", STOCK_OVMF), "--set",
                      "USB_HOSTS_CONNECTED=0x2A", self.put("in.efi", pe_image()), self.path("set.efi"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.sign("set.efi", "signed.efi")
        self.assertTrue(self.verifies("signed.efi"))
        self.assertEqual(record_of(self.read("signed.efi")), record_of(self.read("set.efi")))
        wanted = [line.split("=")[0] + ("=42" if line.startswith("USB_HOSTS") else "=absent") for line in DEFAULT_LINES]
        self.assertEqual(self.tool("driver-settings", self.path("signed.efi")).stdout.splitlines(), wanted)
        r = self.tool("make-ffs", "--guid", GUID, "--name", "RecoveryLaunch", "--version", "1.0",
                      self.path("signed.efi"), self.path("signed.ffs"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.tool("driver-settings", self.path("signed.ffs")).stdout.splitlines(), wanted)
        # The image inside the file is the signed one, byte for byte.
        self.assertEqual(self.pe32_of(self.read("signed.ffs")), self.read("signed.efi"))

    def test_a_change_after_signing_is_refused_by_every_route_as_it_would_break_the_signature(self):
        self.put("in.efi", pe_image())
        self.sign("in.efi", "signed.efi")
        changed = bytearray(self.read("signed.efi"))
        changed[RECORD_RAW + 16] ^= 1
        self.put("changed.efi", bytes(changed))
        self.assertFalse(self.verifies("changed.efi"), "the signature covers the record")
        r = self.tool("make-ffs", "--guid", GUID, "--name", "RecoveryLaunch", "--version", "1.0",
                      self.path("signed.efi"), self.path("signed.ffs"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.put("in.fd", vb.image(vb.volume([vb.core()], 0x2000)))
        routes = [
            ("driver-settings", ["--set", "USB_HOSTS_CONNECTED=absent", self.path("signed.efi"), self.path("out")]),
            ("make-ffs", ["--guid", GUID, "--name", "RecoveryLaunch", "--version", "1.0", "--set",
                          "USB_HOSTS_CONNECTED=absent", self.path("signed.efi"), self.path("out")]),
            ("embed-driver", ["--driver-only", "--ffs", self.path("signed.ffs"), "--set", "USB_HOSTS_CONNECTED=absent",
                              self.path("in.fd"), self.path("out")]),
        ]
        for tool, args in routes:
            with self.subTest(tool):
                r = self.tool(tool, *args)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn("signed", r.stderr)
                self.assertFalse(os.path.exists(self.path("out")))


class FirmwareFileRoutes(SettingsCase):
    def test_make_ffs_packs_the_image_with_its_new_record(self):
        r = self.tool("make-ffs", "--guid", GUID, "--name", "RecoveryLaunch", "--version", "1.0",
                      "--settings", self.put("stock.cfg", STOCK_OVMF), self.put("in.efi", pe_image()),
                      self.path("out.ffs"))
        self.assertEqual(r.returncode, 0, r.stderr)
        record = record_of(self.pe32_of(self.read("out.ffs")))
        self.assertEqual(struct.unpack_from("<14I", record, 16), (0,) * 14)
        r = self.tool("driver-settings", self.path("out.ffs"))
        self.assertEqual(r.stdout.splitlines(), [line.split("=")[0] + "=absent" for line in DEFAULT_LINES])

    def test_embed_driver_rewrites_the_record_inside_the_file_it_embeds(self):
        r = self.tool("make-ffs", "--guid", GUID, "--name", "RecoveryLaunch", "--version", "1.0",
                      self.put("in.efi", pe_image()), self.path("plain.ffs"))
        self.assertEqual(r.returncode, 0, r.stderr)
        image = vb.image(vb.volume([vb.core()], 0x2000))
        r = self.tool("embed-driver", "--ffs", self.path("plain.ffs"), "--set", "USB_HOSTS_CONNECTED=absent",
                      "--set", "COLD_RESET_GATE_OFF=9", self.put("in.fd", image), self.path("out.fd"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("USB_HOSTS_CONNECTED=absent", r.stdout)
        [(_, header, whole)] = [f for f in vb.walk_files(self.read("out.fd")) if f[1][:16] != vb.name(5)]
        self.assertEqual(header[19], vb.CHECKSUM_ATTRIBUTE)
        self.assertEqual((header[17] + sum(whole[24:])) & 0xFF, 0, "the data checksum of the rewritten file")
        entries = struct.unpack_from("<14I", record_of(self.pe32_of(whole)), 16)
        self.assertEqual(entries[0:2], (9, 1))
        self.assertEqual(entries[8:10], (0, 0))
        self.assertEqual(entries[2:8], (631, 1, 632, 1, 619, 1))
        # The file given stays as it was.
        self.assertEqual(record_of(self.pe32_of(self.read("plain.ffs"))), DEFAULT_RECORD)

    def test_a_file_with_a_data_checksum_gets_it_made_again(self):
        ffs = vb.our_driver(image=pe_image(), attributes=vb.CHECKSUM_ATTRIBUTE)
        r = self.tool("embed-driver", "--ffs", self.put("sum.ffs", ffs), "--set", "USB_HOSTS_CONNECTED=absent",
                      self.put("in.fd", vb.image(vb.volume([vb.core()], 0x2000))), self.path("out.fd"))
        self.assertEqual(r.returncode, 0, r.stderr)
        [(_, header, whole)] = [f for f in vb.walk_files(self.read("out.fd")) if f[1][:16] == vb.OURS]
        self.assertEqual(record_of(self.pe32_of(whole))[16 + 4 * 8:16 + 5 * 8], b"\0" * 8)
        self.assertEqual((header[17] + sum(whole[24:])) & 0xFF, 0)


if __name__ == "__main__":
    unittest.main()
