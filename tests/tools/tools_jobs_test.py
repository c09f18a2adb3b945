"""The commands in tools/ that build hand -j N / JOBS to the build, and
refuse a value that is no number before anything starts."""

import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILDING = ("bench.sh", "fuzz.sh", "main-job.sh", "test.sh")

# cmake records each call and stops the tool at its first build, which is
# all these tests look at; dpkg-query says every package is there, so
# setup.sh installs nothing.
CMAKE = """#!/bin/sh
echo "$*" >>"$CALLS"
case "$1" in --build) exit 1 ;; esac
exit 0
"""
DPKG_QUERY = "#!/bin/sh\necho 'install ok installed'\n"
REFUSED = "#!/bin/sh\necho \"$0 $*\" >>\"$CALLS\"\nexit 1\n"


class Jobs(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.bin = os.path.join(self.work.name, "bin")
        os.mkdir(self.bin)
        self.calls = os.path.join(self.work.name, "calls")
        for name, text in [("cmake", CMAKE), ("dpkg-query", DPKG_QUERY), ("apt-get", REFUSED), ("sudo", REFUSED),
                           ("ninja", REFUSED), ("ctest", REFUSED), ("qemu-system-x86_64", REFUSED)]:
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)

    def run_tool(self, tool, args, jobs=None):
        if os.path.exists(self.calls):
            os.remove(self.calls)
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], CALLS=self.calls,
                   BUILD_DIR=os.path.join(self.work.name, "build"),
                   BENCH_BUILD_DIR=os.path.join(self.work.name, "bench"))
        env.pop("JOBS", None)
        if jobs is not None:
            env["JOBS"] = jobs
        r = subprocess.run([os.path.join(ROOT, "tools", tool), *args], capture_output=True, text=True, env=env,
                           timeout=60)
        return r, [c for c in self.recorded() if c.startswith("--build")]

    def recorded(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def test_the_number_reaches_the_build_however_it_is_given(self):
        for tool in BUILDING:
            for args, jobs, expected in [(["-j", "3"], None, "-j 3"), (["-j3"], None, "-j 3"),
                                         (["--jobs=2"], None, "-j 2"), ([], "5", "-j 5"),
                                         (["-j", "2"], "5", "-j 2")]:
                with self.subTest(tool=tool, args=args, JOBS=jobs):
                    r, builds = self.run_tool(tool, args, jobs)
                    self.assertTrue(builds, "no build started: %s" % r.stderr[-300:])
                    self.assertIn(expected, builds[0].split("--target")[0] + " ")
                    self.assertEqual(builds[0].count("-j"), 1)

    def test_without_it_the_build_picks_its_own(self):
        for tool in BUILDING:
            with self.subTest(tool):
                r, builds = self.run_tool(tool, [])
                self.assertTrue(builds, r.stderr[-300:])
                self.assertNotIn("-j", builds[0])

    def test_a_value_that_is_no_number_is_refused_before_anything_starts(self):
        for tool in BUILDING:
            for args, jobs in [(["-j", "x"], None), (["-j"], None), (["-j0"], None), ([], "many")]:
                with self.subTest(tool=tool, args=args, JOBS=jobs):
                    r, _ = self.run_tool(tool, args, jobs)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn("-j/--jobs/JOBS takes a number of jobs", r.stderr)
                    self.assertEqual(len(r.stderr.splitlines()), 1)
                    self.assertEqual(self.recorded(), [], "started")


if __name__ == "__main__":
    unittest.main()
