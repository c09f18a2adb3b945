#!/usr/bin/env bash
# RecoveryStart.efi on the stock firmware, with the firmware's own boot
# manager doing the starting. One QEMU run per case.
# Usage: recovery_start.sh <build dir> <case>
#   installed    install from a first start (Driver####, Boot#### "System
#                Recovery", Key#### F11; before it, an install refused beside
#                a platform F11 binding, and an install and uninstall beside
#                a stale BootOrder entry), reset; the firmware loads the driver
#                through Driver####, F11 is pressed and the firmware boots
#                System Recovery, which launches the recovery loader and then
#                the fallback; uninstall, reset: the variables are as before
#   embedded     the same on a firmware image with the driver built in
#                (tools/embed-driver): the install adds no Driver####, the
#                firmware's dispatcher started the driver
#   no_recovery  RecoveryStart.efi as the first disk's default loader, no
#                recovery volume: it loads the driver from its own folder,
#                tells the user, and returns to the firmware, which boots the
#                next disk
# With RECOVERY_START_SCREENSHOT=1 the installed and embedded cases keep a
# screenshot of the recovery loader's start (recovery-loader.png in the run
# directory).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/disk.sh
source "$here/../lib/disk.sh"
# shellcheck source=../lib/firmware.sh
source "$here/../lib/firmware.sh"

build=$(cd "${1:?usage: recovery_start.sh <build dir> <case>}" && pwd)
case_name=${2:?usage: recovery_start.sh <build dir> <case>}
efi=$build/efi
require_images "$efi" RecoveryLaunch RecoveryStart E2eInstallRun E2eRecoveryLoader E2eBootManager E2ePlatform \
  E2eFirstContact

SUCCESS=0x0000000000000000
LOAD_ERROR=0x8000000000000001
ACCESS_DENIED=0x800000000000000f
NOT_FOUND_TEXT="No recovery environment was found."
# The driver's firmware file in an embedded image, from the build (CMakeLists.txt).
FILE_GUID=${RECOVERY_LAUNCH_FILE_GUID:-C36D698B-0BBA-4F4C-9CA6-1F9B2C3BB17C}

run=$build/e2e-runs/recovery_start.$case_name
rm -rf "$run"
mkdir -p "$run"
log=$run/debugcon.log

# The ESP of an installed machine, and a data partition with both loaders.
make_installed_disk() {
  mkdir -p "$run/esp/EFI/BOOT" "$run/esp/EFI/RecoveryLaunch"
  cp "$efi/E2eInstallRun.efi" "$run/esp/EFI/BOOT/BOOTX64.EFI"
  cp "$efi/E2ePlatform.efi" "$run/esp/E2ePlatform.efi"
  cp "$efi/RecoveryLaunch.efi" "$efi/RecoveryStart.efi" "$run/esp/EFI/RecoveryLaunch/"
  mkdir -p "$run/data/EFI/Velnor/SystemRecovery" "$run/data/EFI/Microsoft/Boot"
  cp "$efi/E2eRecoveryLoader.efi" "$run/data/EFI/Velnor/SystemRecovery/bootmgfw.efi"
  cp "$efi/E2eBootManager.efi" "$run/data/EFI/Microsoft/Boot/bootmgfw.efi"
  if [ "${RECOVERY_START_SCREENSHOT:-0}" = 1 ]; then
    mkdir -p "$run/data/RL-E2E"
    touch "$run/data/RL-E2E/recovery-loader.pause"
  fi
  build_disk "$run/disk.img" gpt "ef00:32:$run/esp" "0700:32:$run/data"
}

# run_with_f11: boots with resets kept, the firmware waiting at its splash
# screen, and F11 pressed from the first reset until the recovery loader runs.
run_with_f11() {
  export E2E_REBOOT=1 E2E_MONITOR=$run/monitor.sock
  E2E_QEMU_DEVICES=(-boot menu=on,splash-time=5000)
  python3 "$here/../lib/hotkey.py" "$log" "${E2E_PREFIX}resetting for F11" "${E2E_PREFIX}recovery-loader started" \
    "$E2E_MONITOR" f11 150 >"$run/hotkey.log" 2>&1 &
  local watcher=$! camera= status=0
  if [ "${RECOVERY_START_SCREENSHOT:-0}" = 1 ]; then
    # The recovery loader waits for a key once it is up: the screen is shot
    # then, and Enter lets it go on.
    python3 "$here/../lib/screenshot.py" "$log" "${E2E_PREFIX}recovery-loader waiting for key" "$E2E_MONITOR" \
      "$run/recovery-loader.png" ret 170 >"$run/screenshot.log" 2>&1 &
    camera=$!
  fi
  E2E_TIMEOUT=180 run_firmware "$run" "$@" || status=$?
  if kill -0 "$watcher" 2>/dev/null; then kill "$watcher" 2>/dev/null || true; fi
  wait "$watcher" 2>/dev/null || { echo "hotkey:" >&2; cat "$run/hotkey.log" >&2; status=1; }
  cat "$run/hotkey.log"
  if [ -n "$camera" ]; then
    if kill -0 "$camera" 2>/dev/null; then kill "$camera" 2>/dev/null || true; fi
    wait "$camera" 2>/dev/null || { echo "screenshot:" >&2; cat "$run/screenshot.log" >&2; status=1; }
    cat "$run/screenshot.log"
  fi
  return $status
}

# What the firmware's console showed, without its escape sequences.
console_text() {
  sed -E 's/\x1b\[[0-9;=?]*[A-Za-z]//g' "$run/serial.log" | tr -cd '\11\12\15\40-\176'
}

loader_run=("recovery-loader started" "recovery-loader load options size 0" "recovery-loader returns $SUCCESS"
  "boot-manager started" "boot-manager returns $SUCCESS")

failed=0
case "$case_name" in
  installed | embedded)
    make_installed_disk
    resident=("driver resident no")
    kind=driver
    loaded_by=
    if [ "$case_name" = embedded ]; then
      # Made by tools/embed-driver at build time (target E2eFirmware_stock).
      firmware=$build/firmware/OVMF_CODE_4M.stock.recovery.fd
      [ -f "$firmware" ] || { echo "missing $firmware: build the target E2eFirmware_stock first" >&2; exit 1; }
      export OVMF_CODE=$firmware
      resident=("driver resident 1")
      kind=no-driver
    fi
    run_with_f11 "$run/disk.img" || failed=1
    expect_markers "$log" "install run start 1" "${resident[0]}" "refused install returned $ACCESS_DENIED" \
      "stale install returned $SUCCESS" "stale uninstall returned $SUCCESS" "install returned $SUCCESS" \
      "second install returned $SUCCESS" "resetting for F11" "${loader_run[@]}" "install run start 2" \
      "driver resident 1" "uninstall returned $SUCCESS" "resetting after uninstall" "install run start 3" \
      "${resident[0]}" "install run done" || failed=1
    # Who started the driver before F11: the firmware's boot manager through
    # Driver#### (a firmware file itself), or the dispatcher from the image.
    image=$(marker_value "$log" "driver image ")
    loaded_by=$(awk -v p="${E2E_PREFIX}driver loaded by " 'index($0, p) { n++; if (n == 1) print substr($0, index($0, p) + length(p)) }' "$log" | tr -d '\r')
    if [ "$case_name" = installed ]; then
      [ "$image" = 'file \EFI\RecoveryLaunch\RecoveryLaunch.efi' ] || { echo "driver image '$image'" >&2; failed=1; }
      [[ "$loaded_by" == firmware-file* ]] || { echo "driver loaded by '$loaded_by', not the firmware" >&2; failed=1; }
    else
      [ "$image" = "firmware-file $FILE_GUID" ] || { echo "driver image '$image', not our firmware file" >&2; failed=1; }
    fi
    echo "driver image: $image; loaded by: $loaded_by"
    python3 "$here/../lib/check_install.py" "$log" $kind || failed=1
    console_text | grep -q "RecoveryLaunch installed: F11 at start-up opens System Recovery." ||
      { echo "no install message on the console" >&2; failed=1; }
    console_text | grep -q "RecoveryLaunch was already installed." ||
      { echo "no message for the second install" >&2; failed=1; }
    console_text | grep -q "RecoveryLaunch not installed: F11 is already bound by Key[0-9A-F]\{4\} to Boot0000\." ||
      { echo "no refusal naming the platform's F11 binding on the console" >&2; failed=1; }
    console_text | grep -q "Deleted: Key[0-9A-F]\{4\}, Boot[0-9A-F]\{4\}, .*RecoveryStartInstall\." ||
      { echo "uninstall did not list what it removed" >&2; failed=1; }
    ;;
  no_recovery)
    mkdir -p "$run/esp/EFI/BOOT" "$run/next/EFI/BOOT"
    cp "$efi/RecoveryStart.efi" "$run/esp/EFI/BOOT/BOOTX64.EFI"
    cp "$efi/RecoveryLaunch.efi" "$run/esp/EFI/BOOT/RecoveryLaunch.efi"
    cp "$efi/E2eFirstContact.efi" "$run/next/EFI/BOOT/BOOTX64.EFI"
    cp "$efi/RecoveryLaunch.efi" "$run/next/RecoveryLaunch.efi"
    build_disk "$run/disk.img" gpt "ef00:32:$run/esp"
    build_disk "$run/next.img" gpt "ef00:32:$run/next"
    status=0
    started=$SECONDS
    E2E_TIMEOUT=120 run_firmware "$run" "$run/disk.img" "$run/next.img" || status=$?
    [ "$status" -eq 0 ] || { echo "QEMU ended with status $status" >&2; failed=1; }
    console_text | grep -q "$NOT_FOUND_TEXT" || { echo "no \"$NOT_FOUND_TEXT\" on the console" >&2; failed=1; }
    # The next disk's app ran: RecoveryStart.efi gave the machine back.
    # (That app then finds the driver RecoveryStart.efi left resident, not its
    # own, and powers off.)
    expect_markers "$log" "first-contact app started" || failed=1
    echo "run took $((SECONDS - started)) s including the message's wait"
    ;;
  *)
    echo "unknown case '$case_name'" >&2
    exit 2
    ;;
esac
exit $failed
