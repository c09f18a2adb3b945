"""Every command in tools/, and the e2e/ and bench/ scripts a user runs by
hand, answers --help with its usage line and does nothing else: no build,
no install, no configure, no QEMU run."""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
# Whatever a tool would start to build or install leaves a mark instead.
# Run by hand as the guides show (e2e/main-job.sh through tools/main-job.sh,
# the bench ones from docs/performance.md and tools/bench.sh).
USER_SCRIPTS = ("e2e/main-job.sh", "bench/firmware_bench.sh", "bench/firmware_pair.sh",
                "bench/driver_instructions.py", "bench/firmware_table.py", "bench/firmware_pair_table.py",
                "bench/image_size.py")
SHIMS = ("cmake", "ctest", "ninja", "apt-get", "sudo", "dpkg-query", "valgrind", "qemu-system-x86_64")


class Help(unittest.TestCase):
    def test_every_tool_prints_its_usage_and_runs_nothing(self):
        with tempfile.TemporaryDirectory() as work:
            marks = os.path.join(work, "started")
            bin_dir = os.path.join(work, "bin")
            os.mkdir(bin_dir)
            for shim in SHIMS:
                path = os.path.join(bin_dir, shim)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\necho %s >>%s\nexit 1\n" % (shim, marks))
                os.chmod(path, 0o755)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                       BUILD_DIR=os.path.join(work, "build"), BENCH_BUILD_DIR=os.path.join(work, "bench"))
            tools = sorted("tools/" + n for n in os.listdir(TOOLS) if os.path.isfile(os.path.join(TOOLS, n)))
            self.assertIn("tools/fuzz.sh", tools)
            for tool in tools + list(USER_SCRIPTS):
                with self.subTest(tool):
                    path = os.path.join(ROOT, tool)
                    command = [sys.executable, path] if tool.endswith(".py") else [path]
                    self.assertTrue(tool.endswith(".py") or os.stat(path).st_mode & stat.S_IXUSR, "executable")
                    r = subprocess.run(command + ["--help"], capture_output=True, text=True, env=env, timeout=30)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(r.stdout.startswith("usage:"), r.stdout[:200])
                    self.assertFalse(os.path.exists(marks), "started: %s" % (open(marks).read() if
                                                                              os.path.exists(marks) else ""))
                    self.assertEqual(sorted(os.listdir(work)), ["bin"], "nothing configured or built")


if __name__ == "__main__":
    unittest.main()
