"""e2e/lib/firmware.sh reruns a failing scenario once with the narrating
driver and prints the driver's lines, keeping the first run's status and run
folder; a passing scenario runs once. Checked with a stand-in scenario that
plays the driver by copying the image it was given into its debug console
log, so no firmware is booted."""

import os
import subprocess
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIRMWARE_SH = os.path.join(ROOT, "e2e", "lib", "firmware.sh")

# Fails when told to by a file in the build dir; "boots" whatever
# efi/RecoveryLaunch.efi holds, as a debug console line.
SCENARIO = textwrap.dedent(
    """\
    set -euo pipefail
    source "{firmware_sh}"
    build=$1
    run=$build/e2e-runs/stand_in.$2
    rm -rf "$run"; mkdir -p "$run"
    printf 'RL-E2E: launcher started\\r\\n' >"$run/debugcon.log"
    cat "$build/efi/RecoveryLaunch.efi" >>"$run/debugcon.log"
    echo "ran in $build" >>"{runs}"
    [ ! -f "{fail}" ]
    """
)


class ScenarioNarration(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = tmp.name
        self.build = os.path.join(self.root, "build")
        os.makedirs(os.path.join(self.build, "efi"))
        self.write("build/efi/RecoveryLaunch.efi", "release image, silent\n")
        self.write("build/efi/RecoveryLaunchDebug.efi", "RecoveryLaunch: volume 2 chosen\r\n")
        self.write("build/efi/E2eLauncher.efi", "launcher\n")
        self.write("build/efi/RecoveryLaunch.ffs", "release firmware file\n")
        self.write("build/efi/RecoveryLaunchDebug.ffs", "narrating firmware file\n")
        self.runs = os.path.join(self.root, "runs")
        self.fail = os.path.join(self.root, "fail")
        self.script = os.path.join(self.root, "scenarios", "stand_in.sh")
        os.makedirs(os.path.dirname(self.script))
        with open(self.script, "w") as f:
            f.write(SCENARIO.format(firmware_sh=FIRMWARE_SH, runs=self.runs, fail=self.fail))

    def write(self, rel, text):
        with open(os.path.join(self.root, rel), "w") as f:
            f.write(text)

    def run_scenario(self, **env):
        return subprocess.run(["bash", self.script, self.build, "case_a"], capture_output=True, text=True,
                              env={**os.environ, **env}, timeout=60)

    def runs_made(self):
        with open(self.runs) as f:
            return f.read().splitlines()

    def test_a_failure_is_rerun_with_the_narrating_driver_and_keeps_its_status(self):
        self.write("fail", "")
        result = self.run_scenario()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("RecoveryLaunch: volume 2 chosen", result.stderr)
        self.assertIn("RL-E2E: launcher started", result.stderr)
        shadow = os.path.join(self.build, "e2e-narrating", "stand_in.case_a")
        self.assertEqual(self.runs_made(), [f"ran in {self.build}", f"ran in {shadow}"])
        # The failed run's own log is left as that run wrote it.
        with open(os.path.join(self.build, "e2e-runs", "stand_in.case_a", "debugcon.log")) as f:
            self.assertNotIn("RecoveryLaunch: ", f.read())
        # The firmware file is the narrating driver's too; the other images
        # are the build's own.
        with open(os.path.join(shadow, "efi", "RecoveryLaunch.ffs")) as f:
            self.assertEqual(f.read(), "narrating firmware file\n")
        self.assertEqual(os.path.realpath(os.path.join(shadow, "efi", "E2eLauncher.efi")),
                         os.path.realpath(os.path.join(self.build, "efi", "E2eLauncher.efi")))

    def test_a_passing_scenario_runs_once_and_prints_nothing_more(self):
        result = self.run_scenario()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.runs_made(), [f"ran in {self.build}"])
        self.assertNotIn("RecoveryLaunch: ", result.stderr)

    def test_the_rerun_can_be_turned_off(self):
        self.write("fail", "")
        result = self.run_scenario(E2E_NARRATE="0")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.runs_made(), [f"ran in {self.build}"])

    def test_without_the_narrating_driver_the_failure_says_so_and_stands(self):
        self.write("fail", "")
        os.remove(os.path.join(self.build, "efi", "RecoveryLaunchDebug.efi"))
        result = self.run_scenario()
        self.assertEqual(result.returncode, 1)
        self.assertIn("RecoveryLaunchDebug.efi", result.stderr)
        self.assertEqual(self.runs_made(), [f"ran in {self.build}"])


if __name__ == "__main__":
    unittest.main()
