#!/usr/bin/env python3
"""Markdown table of a paired real-firmware bench run (bench/firmware_pair.sh):
two builds of the driver launched in turns in one start of the firmware.

usage: firmware_pair_table.py <label> <debugcon.log> <baseline name> <build name>
Medians over the rounds after the first (the first launch of the run writes
the records' Boot#### variables, whichever build makes it), per step, for
the baseline ("bench-base" lines) and the build ("bench" lines), with the
bare LoadImage + StartImage of the same file that follows every launch.
"""
import statistics
import sys

from firmware_table import STEP_NAMES, parse


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    label, path, base_name, build_name = sys.argv[1:]
    hz, base_steps, base_launches, base_bare, _ = parse(path, "bench-base")
    _, steps, launches, bare, _ = parse(path, "bench")
    rounds = sorted(set(launches) & set(base_launches))[1:]
    if not rounds:
        sys.exit("%s: no paired rounds after the first" % path)

    def ms(ticks):
        return ticks * 1000.0 / hz

    def med(values):
        return ms(statistics.median(values))

    def row(title, before, after, bold=False):
        mark = "**" if bold else ""
        change = after - before
        return "| %s%s%s | %s%.2f%s | %s%.2f%s | %+.2f |" % (mark, title, mark, mark, before, mark, mark, after, mark,
                                                         change)

    out = ["**%s** (timestamp counter at %.2f GHz; medians of rounds %d-%d, each round launching both builds in "
           "turns)\n" % (label, hz / 1e9, rounds[0], rounds[-1]),
           "| step | %s, ms | %s, ms | change, ms |" % (base_name, build_name),
           "|---|---:|---:|---:|"]
    for name, title in STEP_NAMES.items():
        if name not in steps or name not in base_steps:
            continue
        out.append(row(title, med([base_steps[name][r][0] for r in rounds]), med([steps[name][r][0] for r in rounds])))

    def launch_less_display(step_table, launch_table, r):
        return launch_table[r][0] - step_table["display-mode"][r][0]

    base_launch = med([base_launches[r][0] for r in rounds])
    launch = med([launches[r][0] for r in rounds])
    base_less = med([launch_less_display(base_steps, base_launches, r) for r in rounds])
    less = med([launch_less_display(steps, launches, r) for r in rounds])
    bare_entry = med([b[r][1] for b in (bare, base_bare) for r in rounds])
    out.append(row("LaunchRecovery call to the recovery loader's entry", base_launch, launch, True))
    out.append(row("the same without the display mode step (SetMode)", base_less, less, True))
    out.append("| bare LoadImage + StartImage to the loader's entry (after each launch, both) | %.2f | %.2f | |"
               % (bare_entry, bare_entry))
    out.append("| ratio of the launch to the bare load | %.1fx | %.1fx | |" % (base_launch / bare_entry,
                                                                             launch / bare_entry))
    out.append("| the same without the display mode step | %.1fx | %.1fx | |" % (base_less / bare_entry,
                                                                                less / bare_entry))
    out.append(row("fallback attempt: recovery loader's return to the boot manager's entry",
                   med([base_launches[r][1] for r in rounds]), med([launches[r][1] for r in rounds])))
    print("\n".join(out))


if __name__ == "__main__":
    main()
