#!/usr/bin/env bash
# Builds the driver and the test apps, runs the recovery launch on the stock
# virtual-machine firmware with both loaders on a GPT data partition, and
# shows what the apps wrote to the debug console.
# Usage: e2e/main-job.sh [build dir]  (default: build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

CXX=${CXX:-clang++} cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" RecoveryLaunch E2eLauncher E2eRecoveryLoader E2eBootManager

status=0
bash "$root/e2e/scenarios/recovery_launch.sh" "$build" both_loaders || status=$?
echo "--- debug console of recovery_launch.both_loaders:"
cat "$build/e2e-runs/recovery_launch.both_loaders/debugcon.log" 2>/dev/null || echo "(no log)"
exit $status
