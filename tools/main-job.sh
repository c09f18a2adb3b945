#!/usr/bin/env bash
# Builds the driver and boots it on the stock virtual-machine firmware, showing
# the recovery launch on the debug console.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$("$root/tools/setup.sh" | tail -n 1)
cmake --build "$build"
exec "$root/e2e/main-job.sh" "$@" "$build"
