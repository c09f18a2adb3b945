#!/usr/bin/env python3
"""Instructions executed in the driver's own code, from a callgrind profile.

A function counts as the driver's when the source file it is defined in lies
in a driver directory; what it inlines from headers counts with it, and so do
the C library's memset/memcpy/memmove/memcmp it calls (the host compiler turns
the driver's byte loops into those calls; on firmware they are the driver's
own routines). The simulated firmware (hostfw/), the bench and the rest of the
C/C++ runtime do not count.

usage: driver_instructions.py <callgrind.out> [top]
prints "total <Ir>" and, with top, the functions that cost most.
"""
import re
import sys

DRIVER_FILE = re.compile(r"(^|/)(core|recovery|boot|loadopt|devpath|messages)/[^/]+$")
MEMORY_ROUTINE = re.compile(r"^_*mem(set|cpy|move|cmp)(_|@|$)")
NAMED = re.compile(r"^(fl|fi|fe|fn|cfl|cfi|cfn|ob|cob)=\((\d+)\)(?: (.*))?$")


def main():
    if sys.argv[1:2] in (["-h"], ["--help"]):
        print(__doc__[__doc__.index("usage:"):].rstrip())
        return
    path = sys.argv[1]
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    names = {}  # (kind, id) -> name; fl/fi/fe/cfl/cfi share one table, fn/cfn another
    fn_file = None
    fn_name = None
    callee = ""
    skip_next_cost = False
    count_call = False
    per_function = {}
    total = 0
    events = None
    with open(path, encoding="utf-8", errors="replace") as profile:
        for line in profile:
            line = line.rstrip("\n")
            if line.startswith("events:"):
                events = line.split()[1:]
                continue
            m = NAMED.match(line)
            if m:
                kind, ident, name = m.groups()
                table = "fn" if kind in ("fn", "cfn") else "ob" if kind in ("ob", "cob") else "fl"
                if name is not None:
                    names[(table, ident)] = name
                resolved = names.get((table, ident), "")
                if kind == "fl":
                    fn_file = resolved
                elif kind == "fn":
                    fn_name = resolved
                elif kind == "cfn":
                    callee = resolved
                continue
            if line.startswith("calls="):
                skip_next_cost = True
                count_call = bool(MEMORY_ROUTINE.match(callee))
                continue
            if not line or not (line[0].isdigit() or line[0] in "+-*"):
                continue
            calling = skip_next_cost
            skip_next_cost = False
            fields = line.split()
            if len(fields) < 2 or fn_file is None or not DRIVER_FILE.search(fn_file):
                continue
            if calling and not count_call:
                continue
            ir = int(fields[1])
            total += ir
            per_function[fn_name] = per_function.get(fn_name, 0) + ir
    if events and events[0] != "Ir":
        sys.exit("expected Ir as the first event, got %s" % events)
    print("total %d" % total)
    for name, ir in sorted(per_function.items(), key=lambda kv: -kv[1])[:top]:
        print("%10d  %s" % (ir, name))


if __name__ == "__main__":
    main()
