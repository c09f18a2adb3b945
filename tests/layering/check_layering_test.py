"""The layering check on small source trees: each planted include that breaks
a rule must make it fail and name the unit, and a tree that keeps the rules
must pass (so a check that fails on everything is caught too)."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "tools" / "check_layering.py"

# A tree shaped like the driver's: the entry point wires the modules, the
# modules stand on core/, core/ on the UEFI definitions.
CLEAN = {
    "core/services.h": '#include "uefi/tables.h"\n#include <stddef.h>\n',
    "core/services.cpp": '#include "core/services.h"\n#include "core/memory.h"\n',
    "core/memory.h": "",
    # The public header stands alone, so the floor may wrap it.
    "include/recovery_launch.h": "#ifndef RECOVERY_LAUNCH_H_\n#define RECOVERY_LAUNCH_H_\n#endif\n",
    "core/recovery_launch_guid.h": '#include "uefi/base.h"\n#include "include/recovery_launch.h"\n',
    "loadopt/launch_code.h": '#include "core/services.h"\n',
    "boot/status_codes.h": '#include "core/services.h"\n',
    "recovery/launch_recovery.h": '#include "boot/status_codes.h"\n',
    "entry/driver_entry.h": "",
    "entry/driver_entry.cpp": '#include "entry/driver_entry.h"\n#include "recovery/launch_recovery.h"\n'
                              '#include "loadopt/launch_code.h"\n#include "include/recovery_launch.h"\n',
}


def run_check(files):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        done = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)
        return done.returncode, done.stdout


class LayeringCheckTest(unittest.TestCase):
    def test_a_tree_that_keeps_the_rules_passes(self):
        self.assertEqual(run_check(CLEAN), (0, ""))

    def test_each_planted_include_is_named(self):
        cases = [
            # (file, planted include, unit the report names)
            ("core/services.cpp", "loadopt/launch_code.h", "core/services includes loadopt/launch_code.h"),
            ("core/memory.h", "boot/status_codes.h", "core/memory includes boot/status_codes.h"),
            ("core/services.h", "recovery/launch_recovery.h", "core/services includes recovery/launch_recovery.h"),
            ("core/services.cpp", "entry/driver_entry.h", "core/services includes entry/driver_entry.h"),
            ("boot/status_codes.h", "entry/driver_entry.h", "boot/status_codes includes entry/driver_entry.h"),
            ("loadopt/launch_code.h", "recovery/launch_recovery.h",
             "loadopt/launch_code includes recovery/launch_recovery.h"),
            ("boot/status_codes.h", "recovery/launch_recovery.h", "boot/status_codes and recovery/launch_recovery"),
            ("include/recovery_launch.h", "core/memory.h", "include/recovery_launch includes core/memory.h"),
            ("include/recovery_launch.h", "uefi/base.h", "include/recovery_launch includes uefi/base.h"),
            # The same header reached by the other include form or a detour.
            ("core/services.cpp", "<boot/status_codes.h>", "core/services includes boot/status_codes.h"),
            ("core/memory.h", "core/../recovery/launch_recovery.h", "core/memory includes recovery/launch_recovery.h"),
            ("boot/status_codes.h", "<entry/driver_entry.h>", "boot/status_codes includes entry/driver_entry.h"),
        ]
        for file, include, named in cases:
            with self.subTest(file=file, include=include):
                files = dict(CLEAN)
                files[file] += f'#include {include}\n' if include.startswith("<") else f'#include "{include}"\n'
                code, report = run_check(files)
                self.assertEqual(code, 1, report)
                self.assertIn(named, report)


if __name__ == "__main__":
    unittest.main()
