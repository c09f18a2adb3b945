#!/usr/bin/env bash
# Builds the driver and the test apps, runs the recovery launch on the stock
# virtual-machine firmware with both loaders on a GPT data partition, and
# shows what the apps wrote to the debug console.
# Usage: e2e/main-job.sh [--screenshot] [build dir]  (default: build/)
#   --screenshot  instead: boot under real Secure Boot, where the firmware
#                 refuses the unsigned recovery loader and the driver shows
#                 its prompt in German, and show the screenshot taken of it
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
screenshot=no
build=
for arg in "$@"; do
  case "$arg" in
    --screenshot) screenshot=yes ;;
    -*) echo "usage: e2e/main-job.sh [--screenshot] [build dir]" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done
build=${build:-$root/build}

CXX=${CXX:-clang++} cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" RecoveryLaunch E2eLauncher E2eRecoveryLoader E2eBootManager E2ePlatform

status=0
if [ "$screenshot" = yes ]; then
  run=$build/e2e-runs/secure_boot_prompt.de_de
  bash "$root/e2e/scenarios/secure_boot_prompt.sh" "$build" de_de || status=$?
  echo "--- the prompt as the dialog was handed it:"
  grep -a "RL-E2E: dialog" "$run/debugcon.log" 2>/dev/null || echo "(no log)"
  if [ -f "$run/prompt.png" ]; then
    echo "--- screenshot of the prompt: $run/prompt.png"
    # Shown on the desktop when there is one; the path is the artefact.
    if [ -n "${DISPLAY:-}" ] && command -v xdg-open >/dev/null; then xdg-open "$run/prompt.png" >/dev/null 2>&1 & fi
  else
    echo "--- no screenshot was taken"
    status=1
  fi
  exit $status
fi

bash "$root/e2e/scenarios/recovery_launch.sh" "$build" both_loaders || status=$?
echo "--- debug console of recovery_launch.both_loaders:"
cat "$build/e2e-runs/recovery_launch.both_loaders/debugcon.log" 2>/dev/null || echo "(no log)"
exit $status
