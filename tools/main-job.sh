#!/usr/bin/env bash
# Builds the whole feature into the Secure Boot firmware image a PC ships
# with, boots it on the virtual machine, presses F11 and shows System Recovery
# starting Microsoft-signed shim and GRUB (e2e/main-job.sh; --install,
# --launcher and --screenshot choose the other runs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$("$root/tools/setup.sh" | tail -n 1)
cmake --build "$build"
exec "$root/e2e/main-job.sh" "$@" "$build"
