#!/usr/bin/env bash
# Builds the driver, a firmware image with the driver in its DXE volume
# (tools/embed-driver) and the test apps, boots that image on the virtual
# machine, installs the F11 binding with RecoveryStart.efi, presses F11 and
# shows the recovery loaders starting, with a screenshot of the first.
# Usage: e2e/main-job.sh [--launcher | --screenshot] [build dir]  (default: build/)
#   --launcher    instead: the stock firmware, where a test launcher loads
#                 RecoveryLaunch.efi and calls LaunchRecovery, showing the
#                 launch log
#   --screenshot  instead: boot under real Secure Boot, where the firmware
#                 refuses the unsigned recovery loader and the driver shows
#                 its prompt in German, and show the screenshot taken of it
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=embedded
build=
for arg in "$@"; do
  case "$arg" in
    --screenshot) mode=screenshot ;;
    --launcher) mode=launcher ;;
    -*) echo "usage: e2e/main-job.sh [--launcher | --screenshot] [build dir]" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done
build=${build:-$root/build}

CXX=${CXX:-clang++} cmake -S "$root" -B "$build" -G Ninja >/dev/null
ninja -C "$build" RecoveryLaunch E2eLauncher E2eRecoveryLoader E2eBootManager E2ePlatform

# Shown on the desktop when there is one; the path is the artefact.
show_picture() {
  if [ -n "${DISPLAY:-}" ] && command -v xdg-open >/dev/null; then xdg-open "$1" >/dev/null 2>&1 & fi
}

status=0
if [ "$mode" = embedded ]; then
  ninja -C "$build" RecoveryStart E2eInstallRun E2eFirstContact E2eFirmware_stock
  run=$build/e2e-runs/recovery_start.embedded
  RECOVERY_START_SCREENSHOT=1 bash "$root/e2e/scenarios/recovery_start.sh" "$build" embedded || status=$?
  echo "--- firmware image with the driver built in: $build/firmware/OVMF_CODE_4M.stock.recovery.fd"
  echo "--- what the apps reported, start by start (F11 pressed after the first reset):"
  grep -a -E "RL-E2E: (install run start|driver (resident|image)|install returned|second install|resetting|uninstall returned|install run done|(recovery-loader|boot-manager) (started|load options [^s]|returns))" \
    "$run/debugcon.log" 2>/dev/null || echo "(no log)"
  if [ -f "$run/recovery-loader.png" ]; then
    echo "--- screenshot of the recovery loader's start: $run/recovery-loader.png"
    show_picture "$run/recovery-loader.png"
  else
    echo "--- no screenshot was taken"
    status=1
  fi
  exit $status
fi

if [ "$mode" = screenshot ]; then
  run=$build/e2e-runs/secure_boot_prompt.de_de
  bash "$root/e2e/scenarios/secure_boot_prompt.sh" "$build" de_de || status=$?
  echo "--- the prompt as the dialog was handed it:"
  grep -a "RL-E2E: dialog" "$run/debugcon.log" 2>/dev/null || echo "(no log)"
  if [ -f "$run/prompt.png" ]; then
    echo "--- screenshot of the prompt: $run/prompt.png"
    show_picture "$run/prompt.png"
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
