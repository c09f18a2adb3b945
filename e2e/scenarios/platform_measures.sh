#!/usr/bin/env bash
# The measures the recovery launch takes on the platform, on the stock
# firmware with the test platform (E2ePlatform.efi) supplying the driver's
# configuration tokens, vendor protocols and a self-encrypting drive, as
# "\RL-E2E\platform.cfg" on the ESP asks. One QEMU run per case; the reset
# cases let the machine restart on the same variable store.
# Usage: platform_measures.sh <build dir> <case>
#   display_preferred         tokens 631/632 name 800x600: that mode is set
#   display_largest           no tokens: the largest mode, 2560x1600
#   display_unmatched         tokens name a resolution the video lacks, the
#                             platform starts in 800x600: mode 0 is set
#   display_width_only        only token 631 set: the largest mode
#   cold_reset_gate           an Opal 2.00 drive with locking enabled: the
#                             first launch marks and resets cold, the second
#                             clears the mark and boots
#   cold_reset_gate_unlocked  locking supported but not enabled: no reset
#   cold_reset_gate_off       locking enabled, token 547 TRUE: no reset
#   memory_type_information   the firmware's own variable deleted: the driver
#                             stores the counts computed from the HOB and table
#   memory_type_reset         stored counts other than the computed ones,
#                             both reset switches on: the first launch stores
#                             the computed counts and resets cold before
#                             booting anything, the second boots both loaders
#   memory_type_no_loop       the firmware's own variable, which already holds
#                             the computed counts, both reset switches on: no
#                             reset, both loaders boot
#   encrypted_disk            a BitLocker partition beside the recovery
#                             volume: platform mode 2 around each loader, USB
#                             hosts connected once
#   encrypted_disk_refused    the same, FactoryConfigFlags byte 19 clear: no
#                             mode switch, the USB connect still made
#   encrypted_disk_4k         encrypted_disk on an NVMe disk of 4 KiB logical
#                             sectors, laid out in them
#   plain_disk                no BitLocker partition: neither measure
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/disk.sh
source "$here/../lib/disk.sh"
# shellcheck source=../lib/firmware.sh
source "$here/../lib/firmware.sh"
# shellcheck source=../lib/memory_type.sh
source "$here/../lib/memory_type.sh"

build=$(cd "${1:?usage: platform_measures.sh <build dir> <case>}" && pwd)
case_name=${2:?usage: platform_measures.sh <build dir> <case>}
efi=$build/efi
require_images "$efi" RecoveryLaunch E2eLauncher E2eRecoveryLoader E2eBootManager E2ePlatform

SUCCESS=0x0000000000000000
LOAD_ERROR=0x8000000000000001
# What the driver passes to every storage security receive.
RECEIVE_TAIL="size 512 timeout 5000000000 -> $SUCCESS"
PROTOCOL_LIST_RECEIVE="storage-security ReceiveData protocol 0 specific 0x0000000000000000 $RECEIVE_TAIL"
LEVEL0_RECEIVE="storage-security ReceiveData protocol 1 specific 0x0000000000000100 $RECEIVE_TAIL"
# FactoryConfigFlags of 20 bytes, byte 19 allowing the mode switch or not.
FLAGS_ALLOW=$(printf '00%.0s' {1..19})01
FLAGS_REFUSE=$(printf '00%.0s' {1..20})
# The RuntimeServicesData count the platform stores once in place of the
# firmware's: far from any count the driver computes on this firmware.
CHANGED_RUNTIME_DATA=0x30

run=$build/e2e-runs/platform_measures${E2E_FIRMWARE:+.$E2E_FIRMWARE}.$case_name
rm -rf "$run"
mkdir -p "$run/esp/EFI/BOOT" "$run/esp/RL-E2E" "$run/data/EFI/Microsoft/Boot" "$run/data/EFI/Velnor/SystemRecovery"
cp "$efi/E2eLauncher.efi" "$run/esp/EFI/BOOT/BOOTX64.EFI"
cp "$efi/RecoveryLaunch.efi" "$efi/E2ePlatform.efi" "$run/esp/"
cp "$efi/E2eBootManager.efi" "$run/data/EFI/Microsoft/Boot/bootmgfw.efi"
cp "$efi/E2eRecoveryLoader.efi" "$run/data/EFI/Velnor/SystemRecovery/bootmgfw.efi"
log=$run/debugcon.log
config=$run/esp/RL-E2E/platform.cfg
: >"$config"

# platform_config <key=value>...: lines of the test platform's configuration.
platform_config() {
  printf '%s\n' "$@" >>"$config"
}

# Both loaders boot and return, the launch ends with the fallback's return.
both_boots=("recovery-loader started" "recovery-loader returns $SUCCESS" "boot-manager started"
  "boot-manager returns $SUCCESS" "LaunchRecovery returned $LOAD_ERROR")

markers=()
rejected=()
# "<line>|<count>": how often a line must appear.
counts=()
checks=()
partitions=("ef00:32:$run/esp" "0700:32:$run/data")
bitlocker=no
export E2E_REBOOT=0
timeout_seconds=120

case "$case_name" in
  display_preferred)
    platform_config pcd.631=800 pcd.632=600
    markers+=("calling LaunchRecovery" "pcd Get32 631 -> 800" "pcd Get32 632 -> 600" "recovery-loader started"
      "recovery-loader display 800x600 mode 3" "boot-manager started" "boot-manager display 800x600 mode 3"
      "launcher done")
    ;;
  display_largest)
    markers+=("calling LaunchRecovery" "pcd Get32 631 -> 0" "recovery-loader started"
      "recovery-loader display 2560x1600 mode 29" "boot-manager display 2560x1600 mode 29" "launcher done")
    ;;
  display_unmatched)
    # Starting from 800x600 shows that mode 0 was set, not merely kept.
    platform_config video-mode=3 pcd.631=1234 pcd.632=567
    markers+=("platform video mode set" "calling LaunchRecovery" "pcd Get32 631 -> 1234" "recovery-loader started"
      "recovery-loader display 1280x800 mode 0" "boot-manager display 1280x800 mode 0" "launcher done")
    ;;
  display_width_only)
    platform_config video-mode=3 pcd.631=800
    markers+=("platform video mode set" "calling LaunchRecovery" "pcd Get32 632 -> 0" "recovery-loader started"
      "recovery-loader display 2560x1600 mode 29" "launcher done")
    ;;
  cold_reset_gate)
    platform_config storage-security=0x03
    E2E_REBOOT=1
    timeout_seconds=240
    gate_reads=("$PROTOCOL_LIST_RECEIVE" "$LEVEL0_RECEIVE" "$LEVEL0_RECEIVE")
    markers+=("launcher started" "launch 1" "platform storage security device installed"
      "before launch F11ColdReset absent" "calling LaunchRecovery" "${gate_reads[@]}" "pcd GetBool 547 -> 0"
      "platform ResetSystem cold" "launcher started" "launch 2" "before launch F11ColdReset 00 attributes 0x00000003" "calling LaunchRecovery"
      "${gate_reads[@]}" "${both_boots[@]}" "after launch F11ColdReset absent" "launcher done")
    rejected+=("launch 3" "launch limit reached")
    # Nothing booted before the reset; the mark, once found, needs no token.
    counts+=("launcher started|2" "recovery-loader started|1" "pcd GetBool 547 -> 0|1")
    [ "${E2E_FIRMWARE:-ovmf}" != uboot ] || checks+=(check_uboot_variable_file)
    ;;
  cold_reset_gate_unlocked)
    platform_config storage-security=0x01
    markers+=("calling LaunchRecovery" "$PROTOCOL_LIST_RECEIVE" "$LEVEL0_RECEIVE" "$LEVEL0_RECEIVE"
      "${both_boots[@]}" "after launch F11ColdReset absent" "launcher done")
    rejected+=("pcd GetBool 547 -> 0" "launch 2")
    ;;
  cold_reset_gate_off)
    platform_config storage-security=0x03 pcd.547=1
    markers+=("calling LaunchRecovery" "$PROTOCOL_LIST_RECEIVE" "$LEVEL0_RECEIVE" "$LEVEL0_RECEIVE"
      "pcd GetBool 547 -> 1" "${both_boots[@]}" "after launch F11ColdReset absent" "launcher done")
    rejected+=("launch 2")
    ;;
  memory_type_information)
    platform_config delete-memory-type-information=1
    # The first attempt writes a variable that did not exist, which never
    # resets; the fallback's attempt finds it holding the counts it computes
    # again, so it neither writes nor asks either reset switch.
    markers+=("platform MemoryTypeInformation deleted" "before launch MemoryTypeInformation absent"
      "calling LaunchRecovery" "recovery-loader started" "recovery-loader returns $SUCCESS"
      "boot-manager started" "launcher done")
    rejected+=("pcd GetBool 629 -> 0")
    checks+=(check_memory_type_written)
    ;;
  memory_type_reset)
    # The platform's change is made once: after the reset the driver must find
    # its own counts, not the change again.
    platform_config pcd.629=1 pi-pcd.2=1 "memory-type-runtime-data=$CHANGED_RUNTIME_DATA"
    E2E_REBOOT=1
    timeout_seconds=240
    markers+=("launch 1" "platform MemoryTypeInformation written" "calling LaunchRecovery" "pcd GetBool 629 -> 1"
      "pcd PiGetBool 2 -> 1" "platform ResetSystem cold" "launcher started" "launch 2"
      "platform MemoryTypeInformation already written"
      "calling LaunchRecovery" "${both_boots[@]}" "launcher done")
    rejected+=("launch 3" "launch limit reached")
    # Nothing booted before the reset; the second start asked no switch.
    counts+=("launcher started|2" "pcd GetBool 629 -> 1|1" "recovery-loader started|1" "boot-manager started|1")
    checks+=(check_memory_type_reset)
    ;;
  memory_type_no_loop)
    # A reset would show as a second launch on the same variable store.
    platform_config pcd.629=1 pi-pcd.2=1
    E2E_REBOOT=1
    markers+=("launch 1" "calling LaunchRecovery" "${both_boots[@]}" "launcher done")
    rejected+=("launch 2" "pcd GetBool 629 -> 1")
    checks+=(check_memory_type_kept)
    ;;
  encrypted_disk | encrypted_disk_refused | encrypted_disk_4k)
    flags=$FLAGS_ALLOW
    [ "$case_name" != encrypted_disk_refused ] || flags=$FLAGS_REFUSE
    if [ "$case_name" = encrypted_disk_4k ]; then
      export E2E_DISK_BUS=nvme E2E_SECTOR_SIZE=4096
    fi
    platform_config "factory-config-flags=$flags" pcd.619=1 platform-mode=7 cmos-41=1 usb-connect-setting=1
    partitions+=("0700:32:-")
    bitlocker=yes
    usb_first=("usb-connect-setting GetSetting preset 5 -> 1" "pcd GetBool 527 -> 0" "pcd SetBool 527 1")
    usb_again=("usb-connect-setting GetSetting preset 5 -> 1" "pcd GetBool 527 -> 1")
    # The BitLocker partition holds no file system the firmware mounts.
    markers+=("volume gpt partition 2 holds boot-manager recovery-loader" "platform FactoryConfigFlags written"
      "calling LaunchRecovery")
    rejected+=("volume gpt partition 3 holds nothing")
    if [ "$case_name" != encrypted_disk_refused ]; then
      switch=("pcd GetBool 619 -> 1" "platform-mode ReadMode -> 7" "platform-mode WriteMode 2")
      markers+=("${switch[@]}" "${usb_first[@]}" "recovery-loader started" "recovery-loader platform mode 2"
        "recovery-loader returns $SUCCESS" "platform-mode WriteMode 7"
        "${switch[@]}" "${usb_again[@]}" "boot-manager started" "boot-manager platform mode 2"
        "boot-manager returns $SUCCESS" "platform-mode WriteMode 7" "LaunchRecovery returned $LOAD_ERROR"
        "launcher done")
      counts+=("platform-mode WriteMode 2|2" "platform-mode WriteMode 7|2")
    else
      markers+=("${usb_first[@]}" "recovery-loader started" "recovery-loader platform mode 7"
        "${usb_again[@]}" "boot-manager started" "boot-manager platform mode 7" "launcher done")
      rejected+=("pcd GetBool 619 -> 1" "platform-mode WriteMode 2")
    fi
    counts+=("pcd SetBool 527 1|1")
    ;;
  plain_disk)
    platform_config "factory-config-flags=$FLAGS_ALLOW" pcd.619=1 platform-mode=7 cmos-41=1 usb-connect-setting=1
    partitions+=("0700:32:-")
    markers+=("calling LaunchRecovery" "recovery-loader started" "recovery-loader platform mode 7"
      "boot-manager platform mode 7" "LaunchRecovery returned $LOAD_ERROR" "launcher done")
    rejected+=("pcd GetBool 619 -> 1" "platform-mode WriteMode 2" "usb-connect-setting GetSetting preset 5 -> 1")
    ;;
  *)
    echo "unknown case '$case_name'" >&2
    exit 2
    ;;
esac

# U-Boot keeps non-volatile variables in \ubootefi.var on the ESP, not in
# flash: after the run the file holds the launcher's start counter, and the
# mark the second launch cleared is gone from it.
check_uboot_variable_file() {
  local names
  names=$(uboot_variable_text "$run/disk.img") || return 1
  if [[ "$names" != *RL-E2E-Launches* ]]; then
    echo "\\ubootefi.var lacks the launcher's counter" >&2
    return 1
  fi
  if [[ "$names" == *F11ColdReset* ]]; then
    echo "\\ubootefi.var still holds F11ColdReset after the second launch" >&2
    return 1
  fi
  echo "U-Boot's non-volatile variables live in \\ubootefi.var on the ESP; the mark is cleared there"
}

# The driver's variable equals the HOB's counts adjusted by this boot's use,
# and both loaders saw the same configuration table the launcher did (else
# the expectation would not be the driver's view).
check_memory_type_written() {
  local hob table mode expected table_seen got
  hob=$(marker_value "$log" "memory-type hob ")
  table=$(marker_value "$log" "memory-type table ")
  mode=$(marker_value "$log" "boot mode ")
  table_seen=$(marker_value "$log" "recovery-loader memory-type table ")
  if [ -z "$hob" ] || [ "$hob" = absent ] || [ -z "$table" ] || [ "$table" = absent ]; then
    echo "the firmware handed over no memory type information (hob '$hob', table '$table')" >&2
    return 1
  fi
  if [ "$table" != "$table_seen" ]; then
    printf 'the configuration table changed during the launch:\n  before %s\n  loader %s\n' "$table" "$table_seen" >&2
    return 1
  fi
  expected=$(expected_memory_type_information "$hob" "$table" "$mode")
  got=$(marker_value "$log" "recovery-loader MemoryTypeInformation ")
  if [ "$got" != "$expected attributes 0x00000003" ]; then
    printf 'MemoryTypeInformation\n  got      %s\n  expected %s attributes 0x00000003\n  (hob %s, table %s, boot mode %s)\n' \
      "$got" "$expected" "$hob" "$table" "$mode" >&2
    return 1
  fi
  echo "MemoryTypeInformation holds the counts computed from the firmware's HOB and table: $expected"
}

# The rest of the n-th line (from 1) whose text after E2E_PREFIX starts with
# <text>; empty when there are fewer.
nth_marker_value() {
  awk -v want="$E2E_PREFIX$1" -v n="$2" '
    { sub(/\r$/, ""); at = index($0, want); if (at > 0 && ++seen == n) { print substr($0, at + length(want)); exit } }
  ' "$log" 2>/dev/null || true
}

# The memory type counts launch <n> should leave: its HOB's adjusted by its
# table. Fails when the firmware handed over no memory type information.
expected_counts_of_launch() {
  local hob table mode
  hob=$(nth_marker_value "memory-type hob " "$1")
  table=$(nth_marker_value "memory-type table " "$1")
  mode=$(nth_marker_value "boot mode " "$1")
  if [ -z "$hob" ] || [ "$hob" = absent ] || [ -z "$table" ] || [ "$table" = absent ]; then
    echo "launch $1: the firmware handed over no memory type information (hob '$hob', table '$table')" >&2
    return 1
  fi
  expected_memory_type_information "$hob" "$table" "$mode"
}

# <hex array> with the count of <type> set to <count>, as the platform stores it.
with_count() {
  awk -v hex="$1" -v type="$2" -v count="$3" '
    function le32(s,   v, k) { v = 0; for (k = 7; k >= 1; k -= 2) v = v * 16 * 16 + index("0123456789abcdef", substr(s, k, 1)) * 16 + index("0123456789abcdef", substr(s, k + 1, 1)) - 17; return v }
    function hex32(v,   out, k) { out = ""; for (k = 0; k < 4; ++k) { out = out sprintf("%02x", v % 256); v = int(v / 256) } return out }
    BEGIN {
      out = ""; done = 0
      for (at = 1; at + 15 <= length(hex); at += 16) {
        t = le32(substr(hex, at, 8))
        if (t >= 15) done = 1
        if (!done && t == type) out = out substr(hex, at, 8) hex32(count)
        else out = out substr(hex, at, 16)
      }
      print out substr(hex, at)
    }'
}

# The first launch found the platform's changed counts, a change from the HOB
# besides, and had stored the computed counts when it reset; the second found
# exactly the counts it computes and left them as they were. What the second
# found proves nothing of the first: the firmware's boot manager stores the
# same counts at every start.
check_memory_type_reset() {
  local hob first second stored_first at_reset stored_second after planted
  hob=$(nth_marker_value "memory-type hob " 1)
  first=$(expected_counts_of_launch 1) || return 1
  second=$(expected_counts_of_launch 2) || return 1
  stored_first=$(nth_marker_value "before launch MemoryTypeInformation " 1)
  at_reset=$(marker_value "$log" "at reset MemoryTypeInformation ")
  stored_second=$(nth_marker_value "before launch MemoryTypeInformation " 2)
  after=$(marker_value "$log" "after launch MemoryTypeInformation ")
  planted=$(with_count "$hob" 6 $((CHANGED_RUNTIME_DATA)))
  if [ "$stored_first" != "$planted attributes 0x00000003" ]; then
    printf "launch 1 did not start from the platform's counts:\n  got      %s\n  expected %s attributes 0x00000003\n" \
      "$stored_first" "$planted" >&2
    return 1
  fi
  if [ "$planted" = "$first" ] || [ "$hob" = "$first" ]; then
    echo "launch 1 had no reset due: stored $planted, hob $hob, computed $first" >&2
    return 1
  fi
  if [ "$at_reset" != "$first attributes 0x00000003" ]; then
    printf 'MemoryTypeInformation at the reset\n  got      %s\n  expected %s attributes 0x00000003\n' "$at_reset" "$first" >&2
    return 1
  fi
  if [ "$stored_second" != "$second attributes 0x00000003" ]; then
    printf 'launch 2 did not find the counts it computes:\n  got      %s\n  expected %s attributes 0x00000003\n' \
      "$stored_second" "$second" >&2
    return 1
  fi
  if [ "$after" != "$second attributes 0x00000003" ]; then
    printf 'MemoryTypeInformation after launch 2\n  got      %s\n  expected %s attributes 0x00000003\n' "$after" "$second" >&2
    return 1
  fi
  echo "stored $planted, computed $first: launch 1 stored it and reset cold; launch 2 found $second, its own, and kept it"
}

# The firmware's own variable already holds what the driver computes, from a
# HOB whose counts differ from it: only that equality keeps the driver from
# resetting.
check_memory_type_kept() {
  local hob expected before after
  hob=$(nth_marker_value "memory-type hob " 1)
  expected=$(expected_counts_of_launch 1) || return 1
  before=$(marker_value "$log" "before launch MemoryTypeInformation ")
  after=$(marker_value "$log" "after launch MemoryTypeInformation ")
  if [ "$hob" = "$expected" ]; then
    echo "the HOB's counts needed no change (hob $hob): the case shows nothing" >&2
    return 1
  fi
  if [ "$before" != "$expected attributes 0x00000003" ]; then
    printf "the firmware's own variable does not hold the computed counts:\n  got      %s\n  expected %s attributes 0x00000003\n" \
      "$before" "$expected" >&2
    return 1
  fi
  if [ "$after" != "$before" ]; then
    printf 'MemoryTypeInformation changed during the launch:\n  before %s\n  after  %s\n' "$before" "$after" >&2
    return 1
  fi
  echo "the firmware's variable holds the computed counts ($expected, hob $hob): kept, no reset"
}

build_disk "$run/disk.img" gpt "${partitions[@]}"
[ "$bitlocker" = no ] || write_bitlocker_boot_sector "$run/disk.img" 3

status=0
E2E_TIMEOUT=$timeout_seconds run_firmware "$run" "$run/disk.img" || status=$?
failed=0
expect_markers "$log" "${markers[@]}" || failed=1
if ((${#rejected[@]})); then
  reject_markers "$log" "${rejected[@]}" || failed=1
fi
if grep -q "${E2E_PREFIX}platform config error" "$log" 2>/dev/null; then
  grep "${E2E_PREFIX}platform config error" "$log" >&2
  failed=1
fi
for entry in "${counts[@]}"; do
  line=${entry%|*} want=${entry##*|}
  seen=$(count_markers "$log" "$line")
  if [ "$seen" != "$want" ]; then
    echo "\"$E2E_PREFIX$line\" seen $seen times, expected $want" >&2
    failed=1
  fi
done
for check in "${checks[@]}"; do
  "$check" || failed=1
done
if [ "$status" -ne 0 ]; then
  echo "QEMU ended with status $status (124: the launcher did not power off in time)" >&2
  failed=1
fi
exit $failed
