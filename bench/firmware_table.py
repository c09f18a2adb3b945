#!/usr/bin/env python3
"""Markdown tables of the real-firmware bench (bench/firmware/launcher.cpp).

usage: firmware_table.py <label>=<debugcon.log> ...
One table per log: the launch split into its steps, next to a bare
LoadImage + StartImage of the same file, and the driver's firmware calls of
the first boot attempt by service.
"""
import re
import statistics
import sys

PREFIX = "RL-E2E: bench "
# The lines of one build in a paired run (bench/firmware_pair.sh) begin with
# their tag; the clock's line is the run's.
CLOCK_PREFIX = PREFIX
STEP_NAMES = {
    "volume-search": "volume search",
    "display-mode": "display mode",
    "gate": "cold-reset gate",
    "numbering-and-variables": "numbering and variables (record, vendor policy, Boot####, BootCurrent)",
    "ready-to-boot": "ready-to-boot",
    "memory-type": "memory type update",
    "image-search-and-read": "image search and read (path connect included)",
    "load-image": "LoadImage",
    "platform-checks": "image buffer freed, encrypted-disk check",
    "start": "loaded image set up, watchdog, StartImage up to the loader's entry",
}


def parse(path, tag="bench"):
    prefix = "RL-E2E: %s " % tag
    hz = None
    steps = {}  # name -> {round: (ticks, calls, in_calls)}
    # round -> (ticks, fallback, whole, status, first attempt's reads, their ticks, launch's reads)
    launches = {}
    bare = {}  # round -> (load, entry)
    trace = []
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            at = line.find(CLOCK_PREFIX + "tsc-hz ")
            if at >= 0:
                hz = int(line[at + len(CLOCK_PREFIX):].split()[1])
                continue
            at = line.find(prefix)
            if at < 0:
                continue
            words = line[at + len(prefix):].split()
            if not words:
                continue
            if words[0] == "round" and words[2] == "step":
                steps.setdefault(words[3], {})[int(words[1])] = (int(words[5]), int(words[7]), int(words[9]))
            elif words[0] == "round" and words[2] == "launch":
                # Runs from before Block I/O was hooked have no read counts.
                reads = (int(words[14]), int(words[16]), int(words[18])) if len(words) > 18 else (None,) * 3
                launches[int(words[1])] = (int(words[4]), int(words[7]), int(words[10]), words[12]) + reads
            elif words[0] == "round" and words[2] == "bare":
                bare[int(words[1])] = (int(words[5]), int(words[8]))
            elif words[0] == "trace":
                trace.append(words[1])
    if hz is None or not launches or not bare:
        sys.exit("%s: not a finished bench run" % path)
    return hz, steps, launches, bare, trace


def table(label, path):
    hz, steps, launches, bare, trace = parse(path)
    rounds = sorted(launches)
    later = rounds[1:] or rounds

    def ms(ticks):
        return ticks * 1000.0 / hz

    def median(values):
        return statistics.median(values)

    out = []
    out.append("**%s** (timestamp counter at %.2f GHz; first launch, and the median of launches %d-%d)\n"
               % (label, hz / 1e9, later[0], later[-1]))
    out.append("| step | first launch, ms | later, ms | of which in firmware calls, ms | driver's firmware calls |")
    out.append("|---|---:|---:|---:|---:|")
    for name, title in STEP_NAMES.items():
        per_round = steps.get(name, {})
        if not per_round:
            continue
        first = per_round[rounds[0]]
        out.append("| %s | %.2f | %.2f | %.2f | %d |" % (
            title, ms(first[0]), ms(median([per_round[r][0] for r in later])),
            ms(median([per_round[r][2] for r in later])), first[1]))
    first_launch = launches[rounds[0]][0]
    later_launch = median([launches[r][0] for r in later])
    first_bare = bare[rounds[0]][1]
    later_bare = median([bare[r][1] for r in later])
    out.append("| **LaunchRecovery call to the recovery loader's entry** | **%.2f** | **%.2f** | | %d |" % (
        ms(first_launch), ms(later_launch), sum(steps[n][rounds[0]][1] for n in STEP_NAMES if n in steps)))
    out.append("| bare LoadImage + StartImage to the loader's entry (firmware alone) | %.2f | %.2f | | |" % (
        ms(first_bare), ms(later_bare)))
    out.append("| **ratio** | **%.1fx** | **%.1fx** | | |" % (first_launch / first_bare, later_launch / later_bare))
    out.append("| fallback attempt: recovery loader's return to the boot manager's entry | %.2f | %.2f | | |" % (
        ms(launches[rounds[0]][1]), ms(median([launches[r][1] for r in later]))))
    if launches[rounds[0]][4] is not None:
        out.append("| driver's Block I/O reads: first boot attempt, whole launch | %d, %d | %d, %d | | |" % (
            launches[rounds[0]][4], launches[rounds[0]][6], median([launches[r][4] for r in later]),
            median([launches[r][6] for r in later])))
    counts = {}
    for service in trace:
        counts[service] = counts.get(service, 0) + 1
    out.append("")
    out.append("Driver's firmware calls in the first boot attempt of the first launch, by service: " +
               ", ".join("`%s` %d" % (s, c) for s, c in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))) +
               ". Protocol members other than Graphics Output and Block I/O reads (file, PCD, status codes) are "
               "not hooked: their time counts as the driver's.")
    return "\n".join(out)


def main():
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__[__doc__.index("usage:"):].rstrip())
        return
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    parts = []
    for arg in sys.argv[1:]:
        label, _, path = arg.partition("=")
        parts.append(table(label, path))
    print("\n\n".join(parts))


if __name__ == "__main__":
    main()
