#!/usr/bin/env bash
# The recovery launch on the stock firmware: the launcher app (the ESP's
# BOOTX64.EFI) starts RecoveryLaunch.efi and calls LaunchRecovery; the test
# loaders, or GRUB, stand in for the images the driver boots. One QEMU run
# per case.
# Usage: recovery_launch.sh <build dir> <case>
#   both_loaders          both loaders on a GPT data partition; the recovery
#                         loader calls LaunchRecovery again, which is refused
#   boot_manager_only     only the Windows Boot Manager, which returns an error
#   recovery_loader_only  only the vendor recovery loader
#   no_volume             no volume holds either file
#   mbr_only              both files, but only on an MBR partition
#   whole_disk            both files, but only on a disk without partitions
#   grub                  Debian's GRUB plays the Windows Boot Manager
#   both_loaders_pc       both_loaders on the pc (i440FX) machine type
#   bus_sata              both_loaders, the disk on an AHCI controller
#   bus_nvme              both_loaders, the disk an NVMe namespace
#   bus_virtio_scsi       both_loaders, the disk a virtio-scsi target
#   bus_usb               both_loaders, the disk a USB stick behind xHCI; the
#                         platform's vendor boot variables allow USB boot
#   usb_stick_refused     the same stick without the vendor boot variables:
#                         the volume is found, both boots are refused as USB
#                         boots before anything is written, nothing starts
#   sectors_4k            both_loaders on a virtio-blk disk of 4 KiB logical
#                         sectors, laid out in them
#   narration             the narrating driver (RecoveryLaunchDebug.efi) on
#                         boot_manager_only, launched twice in one start: its
#                         lines on the debug console and the serial port say
#                         why the first boot failed, that the second started,
#                         and which record numbers were written, then reused
#   narration_no_volume   the narrating driver on no_volume: its lines say
#                         which volumes it opened and that the launch ended
#                         there, before the display, the gate or any boot
# Every loader that starts must have been loaded through the disk's own
# device path on its bus, and its Boot#### must name that path.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/disk.sh
source "$here/../lib/disk.sh"
# shellcheck source=../lib/firmware.sh
source "$here/../lib/firmware.sh"
# shellcheck source=../lib/boot_option.sh
source "$here/../lib/boot_option.sh"

build=$(cd "${1:?usage: recovery_launch.sh <build dir> <case>}" && pwd)
case_name=${2:?usage: recovery_launch.sh <build dir> <case>}
efi=$build/efi
require_images "$efi" RecoveryLaunch E2eLauncher E2eRecoveryLoader E2eBootManager E2ePlatform

BOOT_MANAGER='EFI\Microsoft\Boot\bootmgfw.efi'
RECOVERY_LOADER='EFI\Velnor\SystemRecovery\bootmgfw.efi'
LOAD_ERROR=0x8000000000000001
NOT_FOUND=0x800000000000000e
ABORTED=0x8000000000000015
ALREADY_STARTED=0x8000000000000014
SUCCESS=0x0000000000000000
# LOAD_OPTION_ACTIVE, in the records of both boots.
OPTION_ATTRIBUTES=1
# The fallback's optional data.
RECOVERY_BCD=$(ucs2_hex " /RecoveryBCD")

# The disk's bus, sector size and machine type (lib/firmware.sh, lib/disk.sh).
case "$case_name" in
  both_loaders_pc) export E2E_MACHINE=pc ;;
  bus_sata) export E2E_DISK_BUS=sata ;;
  bus_nvme) export E2E_DISK_BUS=nvme ;;
  bus_virtio_scsi) export E2E_DISK_BUS=virtio-scsi ;;
  bus_usb | usb_stick_refused) export E2E_DISK_BUS=usb ;;
  sectors_4k) export E2E_SECTOR_SIZE=4096 ;;
esac
# The node kinds of an image path on the disk: the PCI root and the device,
# the bus's messaging node, the Hard Drive node, the file.
case "${E2E_DISK_BUS:-virtio}" in
  virtio) bus_node= ;;
  sata) bus_node=03/12 ;;
  nvme) bus_node=03/17 ;;
  virtio-scsi) bus_node=03/02 ;;
  usb) bus_node=03/05 ;;
esac
disk_path_kinds="02/01 01/01${bus_node:+ $bus_node} 04/01 04/04 7f/ff"
# U-Boot builds device paths of its own for its IDE disks: not checked there.
[ "${E2E_FIRMWARE:-ovmf}" != uboot ] || disk_path_kinds=

run=$build/e2e-runs/recovery_launch${E2E_FIRMWARE:+.$E2E_FIRMWARE}.$case_name
rm -rf "$run"
mkdir -p "$run/esp/EFI/BOOT"
cp "$efi/E2eLauncher.efi" "$run/esp/EFI/BOOT/BOOTX64.EFI"
cp "$efi/RecoveryLaunch.efi" "$run/esp/RecoveryLaunch.efi"
cp "$efi/E2ePlatform.efi" "$run/esp/E2ePlatform.efi"
log=$run/debugcon.log

# put_loader <volume dir> <boot-manager|recovery-loader> [image]
put_loader() {
  local dir=$1 role=$2 image=${3:-} file
  case "$role" in
    boot-manager) file=$BOOT_MANAGER image=${image:-$efi/E2eBootManager.efi} ;;
    recovery-loader) file=$RECOVERY_LOADER image=${image:-$efi/E2eRecoveryLoader.efi} ;;
  esac
  file=${file//\\//}
  mkdir -p "$dir/$(dirname "$file")"
  cp "$image" "$dir/$file"
}

# exit_with <volume dir> <role> <status>: the status the loader returns.
exit_with() {
  mkdir -p "$1/RL-E2E"
  echo "${3#0x}" >"$1/RL-E2E/$2.status"
}

# check_boot <role> <file> <partition> <optional data hex>: the loader was
# loaded from <file> on GPT partition <partition> of the first disk, and
# BootCurrent named a Boot#### variable not listed in BootOrder, stored
# non-volatile, whose bytes are the record's: its attributes, the file name as
# description, exactly the path the image was loaded from, the optional data,
# and the vendor trailer ending in "ZEVL".
check_boot() {
  local role=$1 file=$2 partition=$3 optional=$4
  local path option bytes attributes order
  path=$(marker_value "$log" "$role image path ")
  option=$(marker_value "$log" "$role BootCurrent ")
  if ! [[ "$option" =~ ^Boot[0-9A-F]{4}$ ]]; then
    echo "$role: BootCurrent names no Boot#### ('$option')" >&2
    return 1
  fi
  bytes=$(marker_value "$log" "$role $option bytes ")
  attributes=$(marker_value "$log" "$role $option attributes ")
  order=$(marker_value "$log" "BootOrder ")
  local number=${option#Boot}
  local hd expected kinds
  hd=$(hard_drive_of "$path")
  # Every partition of these disks is 32 MiB, the first at 1 MiB.
  expected="partition $partition start $(partition_start_lba "$partition") signature-type 2"
  if [ "$hd" != "$expected" ]; then
    echo "$role: loaded from '$hd', expected '$expected' (path $path)" >&2
    return 1
  fi
  kinds=$(node_kinds "$path")
  if [ -n "$disk_path_kinds" ] && [ "$kinds" != "$disk_path_kinds" ]; then
    echo "$role: loaded through nodes '$kinds', expected '$disk_path_kinds' on ${E2E_DISK_BUS:-virtio} (path $path)" >&2
    return 1
  fi
  if [[ "$bytes" != *5a45564c ]]; then
    echo "$role: $option does not end in \"ZEVL\": $bytes" >&2
    return 1
  fi
  expected=$(load_option_hex $OPTION_ATTRIBUTES "$file" "$path" "$optional")
  if [ "$bytes" != "$expected" ]; then
    printf '%s: %s bytes\n  got      %s\n  expected %s\n' "$role" "$option" "$bytes" "$expected" >&2
    return 1
  fi
  if [ "$attributes" != 0x00000007 ]; then
    echo "$role: $option has attributes $attributes, expected 0x00000007" >&2
    return 1
  fi
  # BootOrder is printed as its little-endian UINT16 entries.
  local entry=${number:2:2}${number:0:2}
  entry=${entry,,}
  local i
  for ((i = 0; i < ${#order}; i += 4)); do
    if [ "${order:i:4}" = "$entry" ]; then
      echo "$role: $option is listed in BootOrder $order" >&2
      return 1
    fi
  done
  echo "$role: $option holds the record of $file on partition $partition"
}

# The launcher's lines between its volume survey and the call.
launch_call=("driver started" "calling LaunchRecovery")
# What the launcher reports when LaunchRecovery chose no volume.
not_found_tail=("LaunchRecovery returned $NOT_FOUND" "BootOrder unchanged" "launcher done")
never_booted=("recovery-loader started" "boot-manager started")

# loader_markers <role> <file> <load options hex|none> <status>
loader_markers() {
  local role=$1 size=0
  [ "$3" = none ] || size=$((${#3} / 2))
  loader=("$role started" "$role load options size $size" "$role load options $3"
    "$role parent handle null" "$role image file $2" "$role returns $4")
}

data=$run/data
mkdir -p "$data"
disks=("$run/disk.img")
markers=()
rejected=()
checks=()
serial_markers=()
# The narrating driver's lines (after "RecoveryLaunch: ") on the debug
# console and on the serial port, where the release driver writes none.
narration=()
serial_narration=()
# A launch that finds no volume must leave the firmware's BootCurrent alone.
same_boot_current=no
# A launch refused before it wrote anything leaves every Boot#### alone.
same_boot_options=no

# The platform stores the vendor boot variables with USB boot switched on.
allow_usb_boot() {
  mkdir -p "$run/esp/RL-E2E"
  printf '%s\n' "velnor-boot-order=$(printf '00%.0s' {1..104})" "velnor-boot-options=000000000001" \
    >>"$run/esp/RL-E2E/platform.cfg"
  platform_lines=("platform Velnor_UefiBootOrder written" "platform Velnor_BootOptions written")
}
platform_lines=()

case "$case_name" in
  both_loaders | both_loaders_pc | bus_* | sectors_4k)
    if [ "$case_name" = bus_usb ]; then
      # The vendor policy boots a USB option only when the platform's boot
      # switches allow USB boot (byte 5); its boot order lists no entries.
      allow_usb_boot
    fi
    put_loader "$data" recovery-loader
    put_loader "$data" boot-manager
    # The recovery loader calls the protocol again from inside the launch
    # that started it: refused at once, and the launch goes on to the
    # fallback as before.
    mkdir -p "$data/RL-E2E"
    echo >"$data/RL-E2E/recovery-loader.relaunch"
    build_disk "$run/disk.img" gpt "ef00:32:$run/esp" "0700:32:$data"
    loader_markers recovery-loader "$RECOVERY_LOADER" none $SUCCESS
    loader=("${loader[@]:0:5}" "recovery-loader LaunchRecovery again returned $ALREADY_STARTED" "${loader[@]:5}")
    markers+=("launcher started" "volume gpt partition 1 holds nothing"
      "volume gpt partition 2 holds boot-manager recovery-loader" ${platform_lines[@]+"${platform_lines[@]}"}
      "${launch_call[@]}" "${loader[@]}")
    loader_markers boot-manager "$BOOT_MANAGER" "$RECOVERY_BCD" $SUCCESS
    markers+=("${loader[@]}" "LaunchRecovery returned $LOAD_ERROR" "BootCurrent after launch absent"
      "BootOrder unchanged" "launcher done")
    checks+=("recovery-loader|$RECOVERY_LOADER|2|" "boot-manager|$BOOT_MANAGER|2|$RECOVERY_BCD")
    ;;
  boot_manager_only)
    put_loader "$data" boot-manager
    exit_with "$data" boot-manager $ABORTED
    build_disk "$run/disk.img" gpt "ef00:32:$run/esp" "0700:32:$data"
    loader_markers boot-manager "$BOOT_MANAGER" "$RECOVERY_BCD" $ABORTED
    markers+=("launcher started" "volume gpt partition 2 holds boot-manager" "${launch_call[@]}"
      "${loader[@]}" "LaunchRecovery returned $LOAD_ERROR" "BootCurrent after launch absent" "BootOrder unchanged"
      "launcher done")
    rejected+=("recovery-loader started")
    checks+=("boot-manager|$BOOT_MANAGER|2|$RECOVERY_BCD")
    ;;
  narration)
    cp "$efi/RecoveryLaunchDebug.efi" "$run/esp/RecoveryLaunch.efi"
    mkdir -p "$run/esp/RL-E2E"
    echo "launches-per-start=2" >>"$run/esp/RL-E2E/platform.cfg"
    put_loader "$data" boot-manager
    exit_with "$data" boot-manager $ABORTED
    build_disk "$run/disk.img" gpt "ef00:32:$run/esp" "0700:32:$data"
    loader_markers boot-manager "$BOOT_MANAGER" "$RECOVERY_BCD" $ABORTED
    markers+=("launcher started" "volume gpt partition 2 holds boot-manager" "calling LaunchRecovery"
      "launch call 1" "${loader[@]}" "LaunchRecovery returned $LOAD_ERROR" "launch call 2" "${loader[@]}"
      "LaunchRecovery returned $LOAD_ERROR" "launcher done")
    rejected+=("recovery-loader started")
    # The first launch writes both records at new numbers (the firmware's
    # own options hold 0 to 3), the second finds them through the driver's
    # note; the recovery loader's boot fails for want of its file, the
    # fallback's image starts. Each launch says the display settings once,
    # though it reads them for each of the 30 modes.
    attempt_lines() {
      narration+=("boot \"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi\"" "$1" "$3 Boot0004$4"
        "image: none found on any full path"
        "boot of \"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi\" ended: EFI_NOT_FOUND"
        "boot \"EFI\\Microsoft\\Boot\\bootmgfw.efi\"" "$2" "$3 Boot0005$4"
        "LoadImage: EFI_SUCCESS" "StartImage: EFI_ABORTED, 0 bytes of exit data" "launch ends with EFI_LOAD_ERROR")
    }
    display_lines=("setting PREFERRED_HORIZONTAL_RESOLUTION (token 631) reads 0"
      "setting PREFERRED_VERTICAL_RESOLUTION (token 632) reads 0"
      "display: mode 29 (2560x1600), the largest of 30 modes (the preferred-resolution settings read 0, 0)")
    narration=("launch requested" "volume 2 chosen" "${display_lines[@]}"
      "gate: no drive has locking enabled, no reset")
    attempt_lines "lookup: no stored option holds the record (0 noted; the variable walk complete)" \
      "lookup: no stored option holds the record (1 noted; the variable walk complete)" \
      "record written at the new number" ": EFI_SUCCESS"
    narration+=("launch requested" "volume 2 chosen" "${display_lines[@]}")
    attempt_lines "lookup: Boot0004, noted in F11BootOptions, holds the record" \
      "lookup: Boot0005, noted in F11BootOptions, holds the record" "record found stored as" ", reused"
    serial_narration=("launch requested" "volume 2 chosen" "LoadImage: EFI_SUCCESS" "launch ends with EFI_LOAD_ERROR")
    ;;
  recovery_loader_only)
    put_loader "$data" recovery-loader
    build_disk "$run/disk.img" gpt "ef00:32:$run/esp" "0700:32:$data"
    loader_markers recovery-loader "$RECOVERY_LOADER" none $SUCCESS
    markers+=("launcher started" "volume gpt partition 2 holds recovery-loader" "${launch_call[@]}"
      "${loader[@]}" "LaunchRecovery returned $LOAD_ERROR" "BootOrder unchanged" "launcher done")
    rejected+=("boot-manager started")
    checks+=("recovery-loader|$RECOVERY_LOADER|2|")
    ;;
  no_volume | narration_no_volume)
    if [ "$case_name" = narration_no_volume ]; then
      cp "$efi/RecoveryLaunchDebug.efi" "$run/esp/RecoveryLaunch.efi"
      narration=("launch requested" "volume 1 of 2"
        "  open \"EFI\\Microsoft\\Boot\\bootmgfw.efi\": EFI_NOT_FOUND"
        "  open \"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi\": EFI_NOT_FOUND" "volume 2 of 2"
        "  open \"EFI\\Microsoft\\Boot\\bootmgfw.efi\": EFI_NOT_FOUND"
        "  open \"EFI\\Velnor\\SystemRecovery\\bootmgfw.efi\": EFI_NOT_FOUND"
        "no volume holds a loader: launch ends with EFI_NOT_FOUND")
      serial_narration=("launch requested" "no volume holds a loader: launch ends with EFI_NOT_FOUND")
    fi
    # Near misses: the boot manager under another name, and the ESP's own
    # default loader.
    mkdir -p "$data/EFI/Microsoft/Boot"
    cp "$efi/E2eBootManager.efi" "$data/EFI/Microsoft/Boot/bootmgr.efi"
    build_disk "$run/disk.img" gpt "ef00:32:$run/esp" "0700:32:$data"
    markers+=("launcher started" "volume gpt partition 1 holds nothing" "volume gpt partition 2 holds nothing"
      "${launch_call[@]}" "${not_found_tail[@]}")
    rejected+=("${never_booted[@]}")
    same_boot_current=yes
    ;;
  mbr_only)
    put_loader "$data" recovery-loader
    put_loader "$data" boot-manager
    build_disk "$run/disk.img" gpt "ef00:32:$run/esp"
    build_disk "$run/mbr.img" mbr "0c:32:$data"
    disks+=("$run/mbr.img")
    markers+=("launcher started" "volume mbr partition 1 holds boot-manager recovery-loader" "${launch_call[@]}"
      "${not_found_tail[@]}")
    rejected+=("${never_booted[@]}")
    same_boot_current=yes
    ;;
  whole_disk)
    put_loader "$data" recovery-loader
    put_loader "$data" boot-manager
    build_disk "$run/disk.img" gpt "ef00:32:$run/esp"
    build_whole_disk_fat "$run/whole.img" 32 "$data"
    disks+=("$run/whole.img")
    markers+=("launcher started" "volume whole-device holds boot-manager recovery-loader" "${launch_call[@]}"
      "${not_found_tail[@]}")
    rejected+=("${never_booted[@]}")
    same_boot_current=yes
    ;;
  usb_stick_refused)
    put_loader "$data" recovery-loader
    put_loader "$data" boot-manager
    build_disk "$run/disk.img" gpt "ef00:32:$run/esp" "0700:32:$data"
    # The driver found the volume (else it would answer EFI_NOT_FOUND), and
    # both attempts stopped at the vendor policy, before any Boot#### or
    # BootCurrent was written.
    markers+=("launcher started" "volume gpt partition 2 holds boot-manager recovery-loader" "${launch_call[@]}"
      "LaunchRecovery returned $LOAD_ERROR" "BootOrder unchanged" "launcher done")
    rejected+=("${never_booted[@]}" "platform Velnor_UefiBootOrder written" "platform Velnor_BootOptions written")
    same_boot_current=yes
    same_boot_options=yes
    ;;
  grub)
    command -v grub-mkstandalone >/dev/null ||
      { echo "grub-mkstandalone not found (packages grub-common, grub-efi-amd64-bin)" >&2; exit 1; }
    # An empty partition between the ESP and the loaders: the one the driver
    # picks is the third, and GRUB must say so from where it was started.
    mkdir -p "$run/empty"
    put_loader "$data" recovery-loader
    "$here/../lib/make_grub.sh" "$run/grubx64.efi" "$run/grub.cfg"
    put_loader "$data" boot-manager "$run/grubx64.efi"
    build_disk "$run/disk.img" gpt "ef00:32:$run/esp" "0700:32:$run/empty" "0700:32:$data"
    loader_markers recovery-loader "$RECOVERY_LOADER" none $SUCCESS
    markers+=("launcher started" "volume gpt partition 2 holds nothing"
      "volume gpt partition 3 holds boot-manager recovery-loader" "${launch_call[@]}" "${loader[@]}"
      "grub started" "LaunchRecovery returned $LOAD_ERROR" "BootCurrent after launch absent"
      "BootOrder unchanged" "launcher done")
    serial_markers+=("grub started" 'grub cmdpath=(hd0,gpt3)/EFI/Microsoft/Boot')
    checks+=("recovery-loader|$RECOVERY_LOADER|3|")
    ;;
  *)
    echo "unknown case '$case_name'" >&2
    exit 2
    ;;
esac

status=0
run_firmware "$run" "${disks[@]}" || status=$?
failed=0
expect_markers "$log" "${markers[@]}" || failed=1
if ((${#rejected[@]})); then
  reject_markers "$log" "${rejected[@]}" || failed=1
fi
if ((${#serial_markers[@]})); then
  expect_markers "$run/serial.log" "${serial_markers[@]}" || failed=1
fi
if ((${#narration[@]})); then
  E2E_PREFIX=$DRIVER_NARRATION_PREFIX expect_markers "$log" "${narration[@]}" || failed=1
  E2E_PREFIX=$DRIVER_NARRATION_PREFIX expect_markers "$run/serial.log" "${serial_narration[@]}" || failed=1
elif [ -z "${E2E_NARRATING:-}" ] && grep -a -q "$DRIVER_NARRATION_PREFIX" "$log" "$run/serial.log"; then
  echo "the release driver narrated:" >&2
  grep -a -m 3 "$DRIVER_NARRATION_PREFIX" "$log" "$run/serial.log" >&2
  failed=1
fi
if [ "$same_boot_current" = yes ]; then
  before=$(marker_value "$log" "BootCurrent before launch ")
  after=$(marker_value "$log" "BootCurrent after launch ")
  if [ -z "$before" ] || [ "$before" != "$after" ]; then
    echo "BootCurrent changed by a launch that booted nothing: '$before' before, '$after' after" >&2
    failed=1
  fi
fi
if [ "$same_boot_options" = yes ]; then
  # Call 0 is the store before the launch; each option with its bytes' digest.
  before=$(marker_value "$log" "boot options after launch call 0")
  after=$(marker_value "$log" "boot options after launch call 1")
  if [ -z "$before" ] || [ "$before" != "$after" ]; then
    echo "Boot#### variables changed by a refused launch: '$before' before, '$after' after" >&2
    failed=1
  fi
fi
# U-Boot keeps its variables in a file on the ESP: a launch that booted
# nothing stored no boot option there either.
if [ "$same_boot_current" = yes ] && [ "${E2E_FIRMWARE:-ovmf}" = uboot ]; then
  names=$(uboot_variable_text "$run/disk.img") || failed=1
  if [[ "${names:-}" == *Boot0* ]]; then
    echo "the launch stored a boot option in \\ubootefi.var" >&2
    failed=1
  fi
fi
for check in "${checks[@]}"; do
  IFS='|' read -r role file partition optional <<<"$check"
  check_boot "$role" "$file" "$partition" "$optional" || failed=1
done
if [ "$status" -ne 0 ]; then
  echo "QEMU ended with status $status (124: the launcher did not power off in time)" >&2
  failed=1
fi
exit $failed
