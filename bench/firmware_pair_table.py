#!/usr/bin/env python3
"""Markdown table of paired real-firmware bench runs (bench/firmware_pair.sh):
two builds of the driver launched in turns in one start of the firmware.

usage: firmware_pair_table.py <label> <baseline name> <build name> <debugcon.log>...
Medians over the rounds after the first of every run given (the first launch
of a run writes the records' Boot#### variables, whichever build makes it),
per step, for the baseline ("bench-base" lines) and the build ("bench"
lines), with the bare LoadImage + StartImage of the same file that follows
every launch. Each run's ticks are converted with that run's counter rate.
"""
import statistics
import sys

from firmware_table import STEP_NAMES, parse


class Side:
    """One build's figures, in ms, over the paired rounds of every run."""

    def __init__(self):
        self.steps = {name: [] for name in STEP_NAMES}
        self.launch, self.less_display, self.fallback, self.bare = [], [], [], []
        self.reads, self.read_ms, self.launch_reads = [], [], []

    def add(self, hz, steps, launches, bare, r):
        ms = lambda ticks: ticks * 1000.0 / hz  # noqa: E731
        for name in STEP_NAMES:
            if name in steps:
                self.steps[name].append(ms(steps[name][r][0]))
        self.launch.append(ms(launches[r][0]))
        self.less_display.append(ms(launches[r][0] - steps["display-mode"][r][0]))
        self.fallback.append(ms(launches[r][1]))
        self.bare.append(ms(bare[r][1]))
        if launches[r][4] is not None:
            self.reads.append(launches[r][4])
            self.read_ms.append(ms(launches[r][5]))
            self.launch_reads.append(launches[r][6])


def main():
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__[__doc__.index("usage:"):].rstrip())
        return
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    label, base_name, build_name = sys.argv[1:4]
    paths = sys.argv[4:]
    base, build = Side(), Side()
    rounds = 0
    rates = []
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as log:
            if "RL-E2E: bench-base " not in log.read():
                sys.exit("%s: one build's launches only, not a paired run (bench/firmware_pair.sh)" % path)
        hz, base_steps, base_launches, base_bare, _ = parse(path, "bench-base")
        _, steps, launches, bare, _ = parse(path, "bench")
        paired = sorted(set(launches) & set(base_launches))[1:]
        if not paired:
            sys.exit("%s: no paired rounds after the first" % path)
        rates.append(hz)
        for r in paired:
            base.add(hz, base_steps, base_launches, base_bare, r)
            build.add(hz, steps, launches, bare, r)
        rounds += len(paired)

    med = statistics.median

    def row(title, before, after, bold=False):
        mark = "**" if bold else ""
        return "| %s%s%s | %s%.2f%s | %s%.2f%s | %+.2f |" % (mark, title, mark, mark, before, mark, mark, after, mark,
                                                         after - before)

    runs = "%d runs" % len(paths) if len(paths) > 1 else "one run"
    out = ["**%s** (%s, timestamp counter at %.2f GHz; medians of %d paired rounds, the rounds after the first of "
           "each run, each round launching both builds in turns)\n" % (label, runs, med(rates) / 1e9, rounds),
           "| step | %s, ms | %s, ms | change, ms |" % (base_name, build_name),
           "|---|---:|---:|---:|"]
    for name, title in STEP_NAMES.items():
        if base.steps[name] and build.steps[name]:
            out.append(row(title, med(base.steps[name]), med(build.steps[name])))
    bare = med(base.bare + build.bare)
    out.append(row("LaunchRecovery call to the recovery loader's entry", med(base.launch), med(build.launch), True))
    out.append(row("the same without the display mode step (SetMode)", med(base.less_display),
                   med(build.less_display), True))
    out.append("| bare LoadImage + StartImage to the loader's entry (after each launch, both) | %.2f | %.2f | |"
               % (bare, bare))
    out.append("| ratio of the launch to the bare load | %.1fx | %.1fx | |" % (med(base.launch) / bare,
                                                                             med(build.launch) / bare))
    out.append("| the same without the display mode step | %.1fx | %.1fx | |" % (med(base.less_display) / bare,
                                                                                med(build.less_display) / bare))
    out.append(row("fallback attempt: recovery loader's return to the boot manager's entry", med(base.fallback),
                   med(build.fallback)))
    if base.reads and build.reads:
        out.append("| driver's Block I/O reads, first boot attempt | %d | %d | %+d |"
                   % (med(base.reads), med(build.reads), med(build.reads) - med(base.reads)))
        out.append(row("time in those reads, ms", med(base.read_ms), med(build.read_ms)))
        out.append("| driver's Block I/O reads, whole launch (both attempts) | %d | %d | %+d |"
                   % (med(base.launch_reads), med(build.launch_reads),
                      med(build.launch_reads) - med(base.launch_reads)))
    print("\n".join(out))


if __name__ == "__main__":
    main()
