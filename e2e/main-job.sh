#!/usr/bin/env bash
# Builds the driver, the caller and the F11 registration into the firmware
# image a PC ships with (Secure Boot on, Microsoft's keys only), boots it on
# the virtual machine with nothing of ours on any disk, holds F11 from
# power-on and shows System Recovery starting Debian's Microsoft-signed shim,
# which starts signed GRUB, with a screenshot of GRUB's start.
# Usage: e2e/main-job.sh [--install | --launcher | --screenshot] [build dir]  (default: build/)
#   --install     instead: the stock firmware with the driver alone built in
#                 (embed-driver --driver-only), the F11 binding installed by
#                 RecoveryStart.efi from the ESP, the test loaders started
#   --launcher    instead: the stock firmware, where a test launcher loads
#                 RecoveryLaunch.efi and calls LaunchRecovery, showing the
#                 launch log
#   --screenshot  instead: boot under real Secure Boot, where the firmware
#                 refuses the unsigned recovery loader and the driver shows
#                 its prompt in German, and show the screenshot taken of it
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: e2e/main-job.sh [--install | --launcher | --screenshot] [build dir]"
mode=image
build=
for arg in "$@"; do
  case "$arg" in
    --install) mode=embedded ;;
    --screenshot) mode=screenshot ;;
    --launcher) mode=launcher ;;
    -h|--help) echo "$usage"; exit 0 ;;
    -*) echo "$usage" >&2; exit 2 ;;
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
if [ "$mode" = image ]; then
  ninja -C "$build" RecoveryStartFfs RecoveryHotKeyFfs E2eFirmware_feature_ms
  run=$build/e2e-runs/image_recovery.shim
  bash "$root/e2e/scenarios/image_recovery.sh" "$build" shim || status=$?
  echo "--- firmware image with the whole feature built in: $build/firmware/OVMF_CODE_4M.feature-ms.recovery.fd"
  echo "--- what the firmware's console showed after F11 (Secure Boot on, Microsoft's keys only):"
  sed -E 's/\x1b\[[0-9;=?]*[A-Za-z]//g' "$run/serial.log" 2>/dev/null | tr -cd '\11\12\40-\176' |
    grep -E 'System Recovery|Welcome to GRUB|GNU GRUB' || echo "(no log)"
  if [ -f "$run/grub.png" ]; then
    echo "--- screenshot of GRUB's start: $run/grub.png"
    show_picture "$run/grub.png"
  else
    echo "--- no screenshot was taken"
    status=1
  fi
  exit $status
fi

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
