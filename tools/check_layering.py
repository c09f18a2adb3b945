#!/usr/bin/env python3
"""Checks how the driver's units depend on each other, so the layering stays
as it is built:

- no two units include each other, apart from the expanders that hand a
  path back to the boot path iterator (listed below, each with its comment
  at the call);
- devpath/ and loadopt/ include nothing from boot/ or recovery/;
- core/, the floor every module stands on, includes no other module's
  header (only core/, the UEFI definitions and the public protocol header);
- the public header in include/ includes nothing of ours: platforms build it
  with their own UEFI headers, and it is what lets core/ include it;
- entry/, the composition root that wires and resets every module, is
  included by no module: only the simulated platform and the tests start
  and reset the driver through it;
- hostfw/ names none of the driver's module-wide variables: the driver
  resets its own state (ResetModuleState).

A unit is a header and its source file (devpath/ram_disk.h + .cpp).
Usage: check_layering.py SOURCE_ROOT [OBJECT...], the objects being those of
the host library (driver and hostfw); exits 1 and lists what is wrong.
"""
import pathlib
import re
import shutil
import subprocess
import sys

DRIVER_DIRS = ["core", "recovery", "boot", "loadopt", "devpath", "messages", "entry"]
LOWER_DIRS = ["devpath", "loadopt"]
UPPER_DIRS = ["boot", "recovery"]
# What the floor may include besides itself: our UEFI and PI definitions, and
# the public header that defines the driver's protocol for its callers (it
# includes nothing of ours).
FLOOR_DIR = "core"
FLOOR_MAY_INCLUDE = {"core", "uefi", "include"}
ROOT_DIR = "entry"
PUBLIC_DIR = "include"
# Expanders whose result can be any kind of path again, so they call the
# iterator back.
CALL_BACKS = {
    frozenset({"devpath/boot_path_expansion", "devpath/usb_short_form"}),
    frozenset({"devpath/boot_path_expansion", "devpath/partition_short_form"}),
}

NM = shutil.which("llvm-nm") or shutil.which("nm") or "nm"
# Both forms: the project root is on the include path, so <boot/x.h> finds
# our header as surely as "boot/x.h" does.
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)', re.M)


def included(text, root):
    """The project files a text includes, as root-relative paths with any
    ".." resolved (core/../boot/x.h is boot/x.h); a <...> header that is not
    in one of our folders is the compiler's and is left out."""
    found = []
    for quoted, angled in INCLUDE.findall(text):
        name = quoted or angled
        parts = []
        for part in pathlib.PurePosixPath(name).parts:
            if part == "..":
                parts = parts[:-1] if parts and parts[-1] != ".." else parts + [".."]
            elif part != ".":
                parts.append(part)
        if angled and not (parts and (root / parts[0]).is_dir()):
            continue
        found.append("/".join(parts))
    return found


def units(root):
    deps = {}
    for d in DRIVER_DIRS:
        for f in sorted((root / d).glob("*.[hc]*")):
            if f.suffix not in (".h", ".cpp"):
                continue
            unit = f"{d}/{f.stem}"
            found = deps.setdefault(unit, set())
            for inc in included(f.read_text(), root):
                dep = str(pathlib.PurePosixPath(inc).with_suffix(""))
                if dep != unit:
                    found.add(dep)
    return deps


def main():
    args = sys.argv[1:]
    if args[:1] in (["-h"], ["--help"]):
        print("usage: check_layering.py [SOURCE_ROOT [OBJECT...]]")
        return 0
    root = pathlib.Path(args[0]) if args else pathlib.Path(__file__).resolve().parent.parent
    objects = args[1:]
    problems = []
    deps = units(root)

    for unit, found in sorted(deps.items()):
        for dep in sorted(found):
            if unit < dep and unit in deps.get(dep, set()) and frozenset({unit, dep}) not in CALL_BACKS:
                problems.append(f"{unit} and {dep} include each other")
        folder = unit.split("/")[0]
        for dep in sorted(found):
            dep_folder = dep.split("/")[0]
            if folder in LOWER_DIRS and dep_folder in UPPER_DIRS:
                problems.append(f"{unit} includes {dep}.h from a unit above it")
            elif folder == FLOOR_DIR and dep_folder not in FLOOR_MAY_INCLUDE:
                problems.append(f"{unit} includes {dep}.h: {FLOOR_DIR}/ includes nothing above it")
            elif folder != ROOT_DIR and dep_folder == ROOT_DIR:
                problems.append(f"{unit} includes {dep}.h: only what starts the driver includes {ROOT_DIR}/")

    for f in sorted((root / PUBLIC_DIR).glob("*.h")):
        for inc in included(f.read_text(), root):
            problems.append(f"{PUBLIC_DIR}/{f.stem} includes {inc}: the public header includes nothing of ours")

    # Which variables hostfw uses is read from the objects: a source text
    # cannot tell the driver's ImageHandle from a parameter of that name.
    driver_state, hostfw_uses = set(), set()
    for obj in objects:
        listing = subprocess.run([NM, "--format=posix", obj], check=True, capture_output=True, text=True).stdout
        # Objects sit in a folder named after their source's (…/hostfw/x.cpp.o).
        in_hostfw = pathlib.Path(obj).parent.name == "hostfw"
        for line in listing.splitlines():
            fields = line.split()
            if len(fields) < 2:
                continue
            name, kind = fields[0], fields[1]
            if in_hostfw and kind == "U":
                hostfw_uses.add(name)
            elif not in_hostfw and kind in ("B", "D"):
                driver_state.add(name)
    if objects and not driver_state:
        problems.append("no module-wide variables found in the driver objects: the check reads nothing")
    for name in sorted(driver_state & hostfw_uses):
        problems.append(f"hostfw names the driver's {name}")

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
