#!/usr/bin/env bash
# The whole feature from the firmware image alone (tools/embed-driver's
# default: driver, caller, F11 registration), F11 held from power-on, and
# nothing of ours on any disk: no ESP files, no install run. One QEMU run per
# case, ended once the loader is seen.
# Usage: image_recovery.sh <build dir> <case>
#   stock        the plain firmware, the test loaders on a data partition:
#                F11 boots System Recovery, both loaders run and return, and
#                the caller says on screen that recovery failed
#   shim         the Secure Boot firmware a PC ships with (Microsoft's keys
#                only, OVMF_CODE_4M.ms.fd, a fresh OVMF_VARS_4M.ms.fd): the
#                recovery loader is Debian's Microsoft-signed shim with signed
#                GRUB beside it; GRUB's banner comes up on the serial console
#   refused      the same firmware, an unsigned stand-in as the recovery
#                loader: the firmware refuses it and the fallback, shim with
#                GRUB as the Windows Boot Manager, starts; screenshot of what
#                the screen shows then (no vendor dialog on this platform)
#   refused_narrated
#                the refused case with the narrating driver in the image: the
#                refusal is the firmware's Secure Boot check, and the prompt
#                is left out because this platform has no dialog service
#   shim_plain   the shim case with Secure Boot off (OVMF_CODE_4M.fd)
#   platform_f11 the stock case on a store where the platform already binds
#                F11 (Key0100 to its own Boot0100, the firmware's shell): F11
#                starts the platform's option, and the registration wrote
#                nothing
#   platform_f11_reserved
#                the same with a reserved bit set in that key's KeyData: the
#                firmware still starts the platform's option on F11, so the
#                registration must count it as F11's and write nothing
#   platform_f11_later
#                the stock case, then the platform binds F11 in the store it
#                left: at the next start F11 starts the platform's option, and
#                the registration took its own Key#### back (its target stays)
#   restarts     the stock case three times over one variable store: each
#                start leaves one F11 binding to the caller, and the boot
#                variables after the third start are those after the first
#   stand_in_secure_boot_off
#                the refused case's image and disk with a variable store that
#                enrolls no keys (Secure Boot off): the stand-in starts and
#                returns, then the fallback shim starts GRUB
# The image carries the driver's settings for this firmware (every one
# absent), so the driver sets the largest mode, 2560x1600, before the loader.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/disk.sh
source "$here/../lib/disk.sh"
# shellcheck source=../lib/firmware.sh
source "$here/../lib/firmware.sh"
# shellcheck source=../lib/boot_option.sh
source "$here/../lib/boot_option.sh"

build=$(cd "${1:?usage: image_recovery.sh <build dir> <case>}" && pwd)
case_name=${2:?usage: image_recovery.sh <build dir> <case>}
efi=$build/efi
require_images "$efi" E2eRecoveryLoader E2eBootManager

SUCCESS=0x0000000000000000
RECOVERY_BCD=$(ucs2_hex " /RecoveryBCD")
FAILED_TEXT="The recovery environment could not be started."
GRUB_BANNER="GNU GRUB"
SHIM=/usr/lib/shim/shimx64.efi.signed
GRUB=/usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed
LARGEST_MODE=2560x1600
CALLER_FILE_GUID=7AEFFDA6-FB5D-4906-AF41-9794FEFC49E1

run=$build/e2e-runs/image_recovery.$case_name
rm -rf "$run"
data=$run/data
vendor=$data/EFI/Velnor/SystemRecovery windows=$data/EFI/Microsoft/Boot
mkdir -p "$vendor" "$windows"
log=$run/debugcon.log serial=$run/serial.log

# seed_platform_f11 <store>: the platform's own F11 put into a copy of the
# store: "Platform F11" is the firmware's shell in its own volume, at a number
# outside BootOrder, and Key0100 binds F11 alone to it with the CRC of its
# bytes (KeyData as given, F11 alone by default). The next start uses the copy.
PLATFORM_F11_STARTED='starting Boot0100 "Platform F11"'
seed_platform_f11() {
  local shell_path option crc key_data=${2:-00000040}
  shell_path=04071400c9bdb87cebf8344faaea3ee4af6516a10406140083a5047c3e9e1c4fad65e05268d0b4d17fff0400
  option=010000002c00$(ucs2_hex "Platform F11")$shell_path
  crc=$(python3 -c 'import sys, zlib; print(zlib.crc32(bytes.fromhex(sys.argv[1])).to_bytes(4, "little").hex())' "$option")
  cp --no-preserve=mode "$1" "$run/seeded.fd"
  python3 "$here/../lib/var_store.py" add "$run/seeded.fd" Boot0100 "$option"
  python3 "$here/../lib/var_store.py" add "$run/seeded.fd" Key0100 "${key_data}${crc}000115000000"
  python3 "$here/../lib/var_store.py" list "$run/seeded.fd" >"$run/seeded.txt"
  export OVMF_VARS=$run/seeded.fd
  markers=() rejected=("recovery-loader started" "boot-manager started")
  until="$serial:$PLATFORM_F11_STARTED" quit_after="$serial:$PLATFORM_F11_STARTED"
}

# shim_as <folder>: Debian's signed shim as that folder's bootmgfw.efi, with
# signed GRUB beside it under the name shim looks for.
shim_as() {
  [ -f "$SHIM" ] && [ -f "$GRUB" ] || { echo "missing $SHIM or $GRUB (packages shim-signed, grub-efi-amd64-signed)" >&2; exit 1; }
  cp "$SHIM" "$1/bootmgfw.efi"
  cp "$GRUB" "$1/grubx64.efi"
}

firmware=$build/firmware/OVMF_CODE_4M.feature.recovery.fd
markers=() rejected=() shots=() narration=() starts=1 quit_after="$serial:$GRUB_BANNER" until="$serial:$GRUB_BANNER"
case "$case_name" in
  stock | restarts | platform_f11 | platform_f11_later | platform_f11_reserved)
    cp "$efi/E2eRecoveryLoader.efi" "$vendor/bootmgfw.efi"
    cp "$efi/E2eBootManager.efi" "$windows/bootmgfw.efi"
    until="$log:recovery-loader started"
    quit_after="$serial:$FAILED_TEXT"
    markers=("recovery-loader started" "recovery-loader load options size 0" "recovery-loader returns $SUCCESS"
      "boot-manager started" "boot-manager load options $RECOVERY_BCD" "boot-manager returns $SUCCESS")
    [ "$case_name" != restarts ] || starts=3
    [ "$case_name" != platform_f11_later ] || starts=2
    [ "$case_name" != platform_f11 ] || seed_platform_f11 "$(_find_ovmf_file OVMF_VARS_4M.fd)"
    # KeyData 0x40010000: one key, no shift state, reserved bit 16.
    [ "$case_name" != platform_f11_reserved ] || seed_platform_f11 "$(_find_ovmf_file OVMF_VARS_4M.fd)" 00000140
    ;;
  shim | refused | refused_narrated | stand_in_secure_boot_off)
    firmware=$build/firmware/OVMF_CODE_4M.feature-ms.recovery.fd
    export E2E_SECURE_BOOT=1 OVMF_VARS
    OVMF_VARS=$(_find_ovmf_file OVMF_VARS_4M.ms.fd)
    if [ "$case_name" = shim ]; then
      shim_as "$vendor"
    elif [ "$case_name" = stand_in_secure_boot_off ]; then
      # The store the plain firmware starts from: no PK, so no Secure Boot.
      OVMF_VARS=$(_find_ovmf_file OVMF_VARS_4M.fd)
      cp "$efi/E2eRecoveryLoader.efi" "$vendor/bootmgfw.efi"
      shim_as "$windows"
      markers=("recovery-loader started" "recovery-loader returns $SUCCESS")
    else
      cp "$efi/E2eRecoveryLoader.efi" "$vendor/bootmgfw.efi"
      shim_as "$windows"
      rejected=("recovery-loader started")
      # The screen right after the refusal: the firmware says nothing, and
      # without a vendor dialog the driver shows no prompt; what shows is
      # shim's own complaint about the fallback's load options.
      until="$serial:Failed to open"
      shots=(--shot "$serial:Failed to open" "$run/refused.png")
      if [ "$case_name" = refused_narrated ]; then
        require_images "$efi" RecoveryLaunchDebug
        firmware=$run/OVMF_CODE_4M.feature-ms.narrating.fd
        bash "$here/../lib/make_embedded_firmware.sh" feature-ms "$efi/RecoveryLaunchDebug.ffs" \
          "$efi/RecoveryLaunchDebug.efi" "$firmware" >"$run/embed.log" 2>&1 ||
          { cat "$run/embed.log" >&2; exit 1; }
        # The firmware's refusal (this one answers an image no db entry
        # signs with EFI_ACCESS_DENIED), SecureBoot 1 but no dialog to show
        # the prompt with, and the fallback loaded.
        narration=("LoadImage: EFI_ACCESS_DENIED" "prompt: not shown, the platform has no dialog service"
          "LoadImage: EFI_SUCCESS")
      fi
    fi
    shots+=(--shot "$serial:$GRUB_BANNER" "$run/grub.png")
    ;;
  shim_plain)
    shim_as "$vendor"
    shots=(--shot "$serial:$GRUB_BANNER" "$run/grub.png")
    ;;
  *)
    echo "unknown case '$case_name'" >&2
    exit 2
    ;;
esac
[ -f "$firmware" ] || { echo "missing $firmware: build the target E2eFirmware_${firmware##*OVMF_CODE_4M.} first" >&2; exit 1; }
if [ -n "$(find "$data" -iname 'Recovery*')" ]; then
  echo "a file of ours is on the disk: the run would not show the image alone" >&2
  exit 1
fi
build_disk "$run/disk.img" gpt "0700:64:$data"

export OVMF_CODE=$firmware E2E_MONITOR=$run/monitor.sock
failed=0
for ((start = 1; start <= starts; ++start)); do
  # The firmware's console names the option it boots: from there to the
  # loader is what F11 costs.
  python3 "$here/../lib/f11_session.py" "$E2E_MONITOR" 200 "$until" --mark "$serial:starting Boot" \
    ${shots[@]+"${shots[@]}"} --quit-after "$quit_after" \
    >"$run/f11.log" 2>&1 &
  session=$!
  status=0
  E2E_TIMEOUT=220 run_firmware "$run" "$run/disk.img" || status=$?
  wait "$session" || { echo "F11 session failed:" >&2; failed=1; }
  cat "$run/f11.log"
  # A quit through the monitor ends QEMU with status 0.
  [ "$status" -eq 0 ] || { echo "QEMU ended with status $status" >&2; failed=1; }
  if [ "$starts" -gt 1 ]; then
    # The next start goes on from the store this one left.
    cp "$run/vars.fd" "$run/vars.$start.fd"
    export OVMF_VARS=$run/vars.$start.fd
    python3 "$here/../lib/var_store.py" list "$OVMF_VARS" >"$run/store.$start.txt"
    if [ "$case_name" = restarts ] || [ "$start" = 1 ]; then
      python3 "$here/../lib/var_store.py" check "$OVMF_VARS" "$CALLER_FILE_GUID" ||
        { echo "start $start: the store does not hold one F11 binding to the caller" >&2; failed=1; }
    fi
    [ "$case_name" != platform_f11_later ] || [ "$start" != 1 ] || seed_platform_f11 "$run/vars.1.fd"
  fi
done
if [ "$case_name" = restarts ] && ! diff "$run/store.1.txt" "$run/store.$starts.txt" >&2; then
  echo "the boot variables changed between the first start and start $starts" >&2
  failed=1
fi
if ((${#markers[@]})); then expect_markers "$log" "${markers[@]}" || failed=1; fi
if ((${#rejected[@]})); then reject_markers "$log" "${rejected[@]}" || failed=1; fi
if ((${#narration[@]})); then
  E2E_PREFIX=$DRIVER_NARRATION_PREFIX expect_markers "$log" "${narration[@]}" || failed=1
fi
# The loader's screen is the largest mode: the driver read no setting of
# this firmware's own as a preferred resolution.
if [[ ! "$case_name" =~ ^(stock|restarts|platform_f11.*)$ ]] && ! grep -q "grub.png ($LARGEST_MODE)" "$run/f11.log"; then
  echo "GRUB's screen is not the largest mode $LARGEST_MODE" >&2
  failed=1
fi
if [[ "$case_name" = platform_f11* ]]; then
  # The platform's two variables as they were seeded, and no binding of ours
  # beside them; a System Recovery of ours only where an earlier start left
  # it.
  python3 "$here/../lib/var_store.py" list "$run/vars.fd" >"$run/store.txt"
  grep -E '^(Boot|Key)0100 ' "$run/seeded.txt" | diff - <(grep -E '^(Boot|Key)0100 ' "$run/store.txt") >&2 ||
    { echo "the platform's F11 binding changed" >&2; failed=1; }
  ours_left=$(grep -c "$(ucs2_hex "System Recovery")" "$run/store.txt" || true)
  if grep -q '^KeyFFFF ' "$run/store.txt" || [ "$ours_left" != "$([ "$case_name" = platform_f11_later ] && echo 1 || echo 0)" ]; then
    echo "the registration's variables beside the platform's F11 are not as expected:" >&2
    cat "$run/store.txt" >&2
    failed=1
  fi
elif [ "$case_name" = stock ] || [ "$case_name" = restarts ]; then
  sed -E 's/\x1b\[[0-9;=?]*[A-Za-z]//g' "$serial" | grep -q "$FAILED_TEXT" ||
    { echo "no \"$FAILED_TEXT\" on the console" >&2; failed=1; }
fi
exit $failed
