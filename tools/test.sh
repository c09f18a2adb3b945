#!/usr/bin/env bash
# Every test: host suite and the real-firmware runs in QEMU.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$("$root/tools/setup.sh" | tail -n 1)
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure --timeout 300 "$@"
