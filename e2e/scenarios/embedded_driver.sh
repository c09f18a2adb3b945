#!/usr/bin/env bash
# The driver built into the firmware image (tools/embed-driver): no launcher
# and no driver file on any disk. The firmware's dispatcher starts the driver
# from its DXE volume; the caller (the ESP's BOOTX64.EFI) finds the protocol
# already installed, reports where its image came from, starts the test
# platform and calls LaunchRecovery. One QEMU run per case.
# Usage: embedded_driver.sh <build dir> <case>
#   stock        the stock firmware: both loaders run
#   settings_absent  the stock firmware with its own PCD in place (the test
#                platform only traces the calls to it and installs none of its
#                vendor services), the driver's settings record saying the
#                platform has none of its settings: the driver makes no PCD
#                call at all, so nothing of the firmware is read or written,
#                and both loaders get the largest mode. A BitLocker partition,
#                FactoryConfigFlags byte 19 and CMOS 0x41 bit 0 take each boot
#                through the encrypted-disk measures, where the mode switch
#                would read token 619 and the USB connect read 527 and write it
#   secure_boot  the Secure Boot firmware with its snakeoil keys: the unsigned
#                recovery loader is refused and the prompt shows (its texts
#                come from the HII database the dependency expression waited
#                for), then the signed fallback boots. The driver's settings
#                were set (all absent) before it was signed, and it reads no
#                token. (The firmware trusts its own volume and does not check
#                the driver's signature there; secure_boot_prompt.sh
#                settings_signed loads such a driver where it is checked.)
#   unmet_dependency  the firmware file also waits for a protocol nothing
#                installs: the dispatcher reads the dependency expression and
#                never starts the driver
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/disk.sh
source "$here/../lib/disk.sh"
# shellcheck source=../lib/firmware.sh
source "$here/../lib/firmware.sh"
# shellcheck source=../lib/boot_option.sh
source "$here/../lib/boot_option.sh"
# shellcheck source=../lib/secure_boot.sh
source "$here/../lib/secure_boot.sh"

build=$(cd "${1:?usage: embedded_driver.sh <build dir> <case>}" && pwd)
case_name=${2:?usage: embedded_driver.sh <build dir> <case>}
efi=$build/efi
require_images "$efi" E2eDispatchedCaller E2eRecoveryLoader E2eBootManager E2ePlatform

# The driver's file GUID, from the build (CMakeLists.txt).
FILE_GUID=${RECOVERY_LAUNCH_FILE_GUID:?the build sets RECOVERY_LAUNCH_FILE_GUID}
SUCCESS=0x0000000000000000
LOAD_ERROR=0x8000000000000001
DRIVER_CALLER_ID=B7D2397D-65BA-459C-A592-F1496B217177
RECOVERY_BCD=$(ucs2_hex " /RecoveryBCD")

run=$build/e2e-runs/embedded_driver.$case_name
rm -rf "$run"
esp=$run/esp data=$run/data
mkdir -p "$esp/EFI/BOOT" "$esp/RL-E2E" "$data/EFI/Microsoft/Boot" "$data/EFI/Velnor/SystemRecovery"
log=$run/debugcon.log

dispatched=("caller started" "protocol installed at start on 1 handle" "driver image file fv-file $FILE_GUID"
  "driver image device fv-volume" "driver code type boot services" "caller started the test platform" "calling LaunchRecovery")
rejected=()
# A PCD line of the test platform that must not appear, and whether the run
# must show that the firmware's own PCD keeps other values at the default
# display numbers.
pcd_forbidden=""
firmware_pcd_hazard=0
partitions=("ef00:32:$esp" "0700:32:$data")
bitlocker=no
case "$case_name" in
  stock)
    firmware=$build/firmware/OVMF_CODE_4M.stock.recovery.fd
    cp "$efi/E2eDispatchedCaller.efi" "$esp/EFI/BOOT/BOOTX64.EFI"
    cp "$efi/E2ePlatform.efi" "$esp/E2ePlatform.efi"
    cp "$efi/E2eRecoveryLoader.efi" "$data/EFI/Velnor/SystemRecovery/bootmgfw.efi"
    cp "$efi/E2eBootManager.efi" "$data/EFI/Microsoft/Boot/bootmgfw.efi"
    markers=("${dispatched[@]}" "recovery-loader started" "recovery-loader returns $SUCCESS"
      "boot-manager started" "boot-manager load options $RECOVERY_BCD" "boot-manager returns $SUCCESS"
      "LaunchRecovery returned $LOAD_ERROR" "caller done")
    ;;
  settings_absent)
    firmware=$build/firmware/OVMF_CODE_4M.settings-absent.recovery.fd
    cp "$efi/E2eDispatchedCaller.efi" "$esp/EFI/BOOT/BOOTX64.EFI"
    cp "$efi/E2ePlatform.efi" "$esp/E2ePlatform.efi"
    cp "$efi/E2eRecoveryLoader.efi" "$data/EFI/Velnor/SystemRecovery/bootmgfw.efi"
    cp "$efi/E2eBootManager.efi" "$data/EFI/Microsoft/Boot/bootmgfw.efi"
    printf '%s\n' pcd-trace=1 no-vendor-services=1 cmos-41=1 \
      "factory-config-flags=$(printf '00%.0s' {1..19})01" >"$esp/RL-E2E/platform.cfg"
    partitions+=("0700:32:-")
    bitlocker=yes
    markers=("${dispatched[@]:0:5}" "platform FactoryConfigFlags written" "platform CMOS 0x41 written"
      "platform PCD traced" "platform vendor services left out" "${dispatched[@]:5}"
      "recovery-loader started" "recovery-loader display 2560x1600 mode 29" "boot-manager started" "boot-manager display 2560x1600 mode 29" "boot-manager returns $SUCCESS"
      "LaunchRecovery returned $LOAD_ERROR" "caller done")
    pcd_forbidden="pcd call "
    firmware_pcd_hazard=1
    ;;
  secure_boot)
    firmware=$build/firmware/OVMF_CODE_4M.secure-boot.recovery.fd
    export E2E_SECURE_BOOT=1
    snakeoil_sign "$run" "$efi/E2eDispatchedCaller.efi" "$esp/EFI/BOOT/BOOTX64.EFI"
    snakeoil_sign "$run" "$efi/E2ePlatform.efi" "$esp/E2ePlatform.efi"
    snakeoil_sign "$run" "$efi/E2eBootManager.efi" "$data/EFI/Microsoft/Boot/bootmgfw.efi"
    cp "$efi/E2eRecoveryLoader.efi" "$data/EFI/Velnor/SystemRecovery/bootmgfw.efi"
    printf '%s\n' platform-lang=fr-FR >"$esp/RL-E2E/platform.cfg"
    markers=("caller started" "SecureBoot 01 attributes 0x00000006" "${dispatched[@]:1}"
      "prompt-policy QueryPromptSuppressed -> 0" "caller-scope EnterScope $DRIVER_CALLER_ID"
      "dialog title Démarrage sécurisé" "dialog line count 2"
      "dialog line 0 L'image de démarrage sélectionnée ne s'est pas authentifiée."
      "dialog line 1 Veuillez appuyer sur Entrée pour essayer de démarrer le périphérique suivant." "dialog shown"
      "caller-scope LeaveScope $DRIVER_CALLER_ID"
      "boot-manager started" "boot-manager load options $RECOVERY_BCD" "boot-manager returns $SUCCESS"
      "LaunchRecovery returned $LOAD_ERROR" "caller done")
    rejected=("recovery-loader started")
    # The test platform answers the default tokens and prints each call on
    # them ("pcd Get32 631 -> 0" from a driver with the default record).
    pcd_forbidden="pcd "
    ;;
  unmet_dependency)
    firmware=$build/firmware/OVMF_CODE_4M.unmet-dependency.recovery.fd
    cp "$efi/E2eDispatchedCaller.efi" "$esp/EFI/BOOT/BOOTX64.EFI"
    markers=("caller started" "protocol not installed at start 0x800000000000000e")
    rejected=("calling LaunchRecovery")
    ;;
  *)
    echo "unknown case '$case_name'" >&2
    exit 2
    ;;
esac
[ -f "$firmware" ] || { echo "missing $firmware: build the target E2eFirmware_* first" >&2; exit 1; }
# Nothing but the firmware image carries the driver.
if [ -n "$(find "$esp" "$data" -iname 'RecoveryLaunch*')" ]; then
  echo "a driver file is on the disk: the run would not show the dispatcher starting it" >&2
  exit 1
fi
build_disk "$run/disk.img" gpt "${partitions[@]}"
[ "$bitlocker" = no ] || write_bitlocker_boot_sector "$run/disk.img" 3

status=0
OVMF_CODE=$firmware E2E_TIMEOUT=120 run_firmware "$run" "$run/disk.img" || status=$?
failed=0
expect_markers "$log" "${markers[@]}" || failed=1
if ((${#rejected[@]})); then
  reject_markers "$log" "${rejected[@]}" || failed=1
fi
if [ -n "$pcd_forbidden" ] && grep -a "${E2E_PREFIX}$pcd_forbidden" "$log" >&2; then
  echo "the driver called the PCD (above) though its settings record names no setting" >&2
  failed=1
fi
if ((firmware_pcd_hazard)); then
  # The firmware keeps values of its own at the default display numbers: read
  # there, both would be non-zero, match no mode, and the loaders would get
  # mode 0. The run shows the hazard is real, not only that it was avoided.
  for token in 631 632; do
    value=$(marker_value "$log" "pcd firmware Get32 $token -> ")
    if [ -z "$value" ] || [ "$value" = 0 ]; then
      echo "the firmware's PCD answers token $token with '${value:-nothing}': the run would not show the hazard" >&2
      failed=1
    fi
  done
fi
if [ "$status" -ne 0 ]; then
  echo "QEMU ended with status $status (124: the caller did not power off in time)" >&2
  failed=1
fi
exit $failed
