"""The paired bench's table on small made-up logs: rounds of several runs are
pooled, each run's ticks converted at its own counter rate, the first round
of each run left out, and the read counts of both builds shown."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH = os.path.join(ROOT, "bench")
sys.path.insert(0, BENCH)
from firmware_table import STEP_NAMES  # noqa: E402


def launch_lines(tag, round_, launch, display, reads, read_ticks, bare):
    """One launch of one build: every step (display mode as given, 1 tick for
    each other step), the launch line and the bare load after it."""
    lines = []
    for name in STEP_NAMES:
        ticks = display if name == "display-mode" else 1
        lines.append("RL-E2E: %s round %d step %s ticks %d calls 3 in-calls 1" % (tag, round_, name, ticks))
    lines.append("RL-E2E: %s round %d launch ticks %d fallback ticks %d whole ticks %d status 0x8000000000000001 "
                 "reads %d read-ticks %d launch-reads %d" % (tag, round_, launch, launch // 2, launch * 2, reads,
                                                             read_ticks, reads * 2))
    lines.append("RL-E2E: %s round %d bare load ticks %d entry ticks %d" % (tag, round_, bare // 2, bare))
    return lines


def run_log(hz, rounds, scale=1):
    """A paired run: rounds of (baseline launch, build launch) in ticks at
    hz, with the first round far off both, as a first launch is."""
    lines = ["RL-E2E: bench tsc-hz %d" % hz, "RL-E2E: bench builds 2"]
    for r, (before, after) in enumerate([(900, 900)] + rounds, start=1):
        lines += launch_lines("bench-base", r, before * scale, 4 * scale, 15, 30 * scale, 5 * scale)
        lines += launch_lines("bench", r, after * scale, 4 * scale, 4, 8 * scale, 5 * scale)
    lines.append("RL-E2E: bench done")
    return "\n".join(lines) + "\n"


class PairTable(unittest.TestCase):
    def table(self, *logs):
        with tempfile.TemporaryDirectory() as work:
            paths = []
            for n, text in enumerate(logs):
                path = os.path.join(work, "run%d.log" % n)
                with open(path, "w") as f:
                    f.write(text)
                paths.append(path)
            return subprocess.run([sys.executable, os.path.join(BENCH, "firmware_pair_table.py"), "a loader",
                                   "before", "after"] + paths, capture_output=True, text=True)

    def row(self, table, title):
        for line in table.splitlines():
            if line.startswith("| %s |" % title) or line.startswith("| **%s** |" % title):
                return [cell.strip().strip("*") for cell in line.strip("|").split("|")][1:]
        self.fail("no row %r in:\n%s" % (title, table))

    def test_rounds_of_every_run_are_pooled_at_each_runs_own_rate(self):
        # 1 tick a millisecond in the first run, 2 in the second: the same
        # milliseconds. Pooled build launches 10, 12, 14, 16: median 13.
        first = run_log(1000, [(20, 10), (22, 12)])
        second = run_log(2000, [(24, 14), (26, 16)], scale=2)
        done = self.table(first, second)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("2 runs", done.stdout)
        self.assertIn("medians of 4 paired rounds", done.stdout)
        self.assertEqual(self.row(done.stdout, "LaunchRecovery call to the recovery loader's entry"),
                         ["23.00", "13.00", "-10.00"])
        self.assertEqual(self.row(done.stdout, "the same without the display mode step (SetMode)"),
                         ["19.00", "9.00", "-10.00"])
        self.assertEqual(self.row(done.stdout, "ratio of the launch to the bare load"), ["4.6x", "2.6x", ""])
        self.assertEqual(self.row(done.stdout, "driver's Block I/O reads, first boot attempt"), ["15", "4", "-11"])
        self.assertEqual(self.row(done.stdout, "time in those reads, ms"), ["30.00", "8.00", "-22.00"])
        self.assertEqual(self.row(done.stdout, "driver's Block I/O reads, whole launch (both attempts)"),
                         ["30", "8", "-22"])

    def test_a_run_of_one_build_is_refused(self):
        single = "\n".join(line for line in run_log(1000, [(20, 10)]).splitlines()
                           if "bench-base" not in line) + "\n"
        done = self.table(single)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("not a paired run", done.stderr)


if __name__ == "__main__":
    unittest.main()
