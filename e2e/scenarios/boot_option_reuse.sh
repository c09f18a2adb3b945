#!/usr/bin/env bash
# Repeated recovery launches on the stock firmware, with the firmware's own
# options and a BootOrder that leaves Boot0000 out (as a user who took it out
# of the order with an OS tool leaves it): the test platform writes BootOrder
# = 0001 0002 0003, stores two variables of its own whose names are 300 and
# 1,000 characters long (longer than any fixed buffer a walk over the store
# may use; stored before the driver's first record, so every walk meets them
# first), and asks the launcher for five LaunchRecovery calls in one start. Each call must boot both loaders; the firmware's Boot0000 must keep
# its bytes; the Boot#### variables after the fifth call must be those after
# the first (each launch record is written once, at a number no option held,
# and found again afterwards); and the calls after the first must write no
# Boot#### variable. Prints the non-volatile writes and the time of each call.
# Usage: boot_option_reuse.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/disk.sh
source "$here/../lib/disk.sh"
# shellcheck source=../lib/firmware.sh
source "$here/../lib/firmware.sh"

build=$(cd "${1:?usage: boot_option_reuse.sh <build dir>}" && pwd)
efi=$build/efi
require_images "$efi" RecoveryLaunch E2eLauncher E2eRecoveryLoader E2eBootManager E2ePlatform

LAUNCHES=5
LOAD_ERROR=0x8000000000000001

run=$build/e2e-runs/boot_option_reuse
rm -rf "$run"
mkdir -p "$run/esp/EFI/BOOT" "$run/esp/RL-E2E"
cp "$efi/E2eLauncher.efi" "$run/esp/EFI/BOOT/BOOTX64.EFI"
cp "$efi/RecoveryLaunch.efi" "$run/esp/RecoveryLaunch.efi"
cp "$efi/E2ePlatform.efi" "$run/esp/E2ePlatform.efi"
printf '%s\n' "boot-order=010002000300" "launches-per-start=$LAUNCHES" \
  "long-named-variable=300" "long-named-variable=1000" >"$run/esp/RL-E2E/platform.cfg"
data=$run/data
mkdir -p "$data/EFI/Velnor/SystemRecovery" "$data/EFI/Microsoft/Boot"
cp "$efi/E2eRecoveryLoader.efi" "$data/EFI/Velnor/SystemRecovery/bootmgfw.efi"
cp "$efi/E2eBootManager.efi" "$data/EFI/Microsoft/Boot/bootmgfw.efi"
build_disk "$run/disk.img" gpt "ef00:32:$run/esp" "0700:32:$data"
log=$run/debugcon.log

status=0
run_firmware "$run" "$run/disk.img" || status=$?
failed=0

markers=("launcher started" "platform BootOrder written" "platform long-named variable written"
  "platform long-named variable written" "BootOrder 010002000300" "calling LaunchRecovery")
for ((call = 1; call <= LAUNCHES; ++call)); do
  markers+=("launch call $call" "recovery-loader started" "recovery-loader returns 0x0000000000000000"
    "boot-manager started" "boot-manager returns 0x0000000000000000" "LaunchRecovery returned $LOAD_ERROR")
done
markers+=("BootCurrent after launch absent" "BootOrder unchanged" "launcher done")
expect_markers "$log" "${markers[@]}" || failed=1
for role in recovery-loader boot-manager; do
  started=$(count_markers "$log" "$role started")
  if [ "$started" != "$LAUNCHES" ]; then
    echo "$role started $started times in $LAUNCHES launches" >&2
    failed=1
  fi
done

# The Boot#### variables, as "name=digest" in the store's order, before the
# first call (0) and after each.
options() { marker_value "$log" "boot options after launch call $1 "; }
before=$(options 0)
first=$(options 1)
last=$(options $LAUNCHES)
echo "Boot#### before the first launch: $before"
echo "Boot#### after launch 1:          $first"
echo "Boot#### after launch $LAUNCHES:          $last"
for ((call = 0; call <= LAUNCHES; ++call)); do
  if grep -qw walk-unfinished <<<"$(options $call)"; then
    echo "the launcher could not list the store after launch call $call" >&2
    failed=1
  fi
done
boot0000=$(grep -o 'Boot0000=[0-9a-f]*' <<<"$before" || true)
if [ -z "$boot0000" ]; then
  echo "the firmware holds no Boot0000 to keep" >&2
  failed=1
fi
for ((call = 1; call <= LAUNCHES; ++call)); do
  if ! grep -qw "$boot0000" <<<"$(options $call)"; then
    echo "Boot0000 changed by launch $call: $(options $call)" >&2
    failed=1
  fi
done
if [ -z "$first" ] || [ "$first" != "$last" ]; then
  echo "the Boot#### variables after launch $LAUNCHES differ from those after launch 1" >&2
  failed=1
fi
# The first launch keeps every option the firmware had and adds its two.
for option in $before; do
  grep -qw -- "$option" <<<"$first" || { echo "launch 1 changed or removed $option" >&2; failed=1; }
done
added=$(($(wc -w <<<"$first") - $(wc -w <<<"$before")))
if [ "$added" != 2 ]; then
  echo "launch 1 added $added Boot#### variables, expected 2 (one per record)" >&2
  failed=1
fi

# Each record boots under one number every time: not a firmware option's,
# not listed in BootOrder.
for role in recovery-loader boot-manager; do
  numbers=$(grep -a "${E2E_PREFIX}$role BootCurrent " "$log" | sed -E "s/.*$role BootCurrent //; s/\r$//" | sort -u)
  echo "$role booted as: $numbers"
  if [ "$(wc -l <<<"$numbers")" != 1 ] || ! [[ "$numbers" =~ ^Boot[0-9A-F]{4}$ ]] ||
    grep -qw -- "$numbers" <<<"$(tr ' ' '\n' <<<"$before" | cut -d= -f1)"; then
    echo "$role: BootCurrent named '$numbers' over the launches" >&2
    failed=1
  fi
done

# Non-volatile writes and time per call.
hz=$(marker_value "$log" "tsc hz ")
for ((call = 1; call <= LAUNCHES; ++call)); do
  line=$(marker_value "$log" "launch call $call nv writes ")
  # "<writes> nv write ticks <ticks> ticks <ticks>"
  read -r writes _ _ _ nv_ticks _ ticks <<<"$line"
  names=$(awk -v from="${E2E_PREFIX}launch call $call" -v to="${E2E_PREFIX}launch call $call nv writes" \
    -v nv="${E2E_PREFIX}nv write " '
      { sub(/\r$/, "") }
      index($0, to) { exit }
      index($0, from) && substr($0, index($0, from)) == from { on = 1; next }
      on && index($0, nv) { printf "%s ", substr($0, index($0, nv) + length(nv)) }' "$log")
  if [ -n "$hz" ] && [ -n "$ticks" ]; then
    printf 'launch %d: %s non-volatile writes (%s), %d ms in them, %d ms in all\n' "$call" "$writes" "${names% }" \
      $((nv_ticks * 1000 / hz)) $((ticks * 1000 / hz))
  else
    echo "launch $call: no cost line ('$line')" >&2
    failed=1
  fi
  if ((call > 1)) && grep -qw 'Boot[0-9A-F]\{4\}' <<<"$names"; then
    echo "launch $call wrote a Boot#### variable again: $names" >&2
    failed=1
  fi
done

if [ "$status" -ne 0 ]; then
  echo "QEMU ended with status $status (124: the launcher did not power off in time)" >&2
  failed=1
fi
exit $failed
