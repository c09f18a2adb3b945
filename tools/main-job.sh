#!/usr/bin/env bash
# Builds the driver into a firmware image, boots it on the virtual machine,
# presses F11 and shows the recovery loaders starting (e2e/main-job.sh;
# --launcher and --screenshot choose the other runs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$("$root/tools/setup.sh" | tail -n 1)
cmake --build "$build"
exec "$root/e2e/main-job.sh" "$@" "$build"
