#!/usr/bin/env bash
# Short-form boot paths on the stock firmware: the boot-path app (the ESP's
# BOOTX64.EFI, linked from the driver's own sources) starts the test platform
# and boots one load option, whose device path "\RL-E2E\boot-path.cfg" gives
# as bytes, through BootLoadOption. The test loaders stand in for the images
# booted; the roles tell copies apart and their image paths name the volume
# they started from. One QEMU run per case.
# Usage: boot_paths.sh <build dir> <case>
#   hddp        a Hard Drive short form of the recovery partition: the loader
#               starts and "HDDP" then holds that partition's path; a second
#               start on the same variable store finds it through the cache
#               and writes nothing to it
#   file_name   a bare file name present on a USB stick and on the internal
#               disk: the stick's copy starts
#   whole_disk  the path of a second disk: the default boot file on its
#               second partition starts (its first holds none)
#   usb_wwid    a USB WWID node naming the second of two sticks by serial
#               number: the default boot file on that stick starts
#   usb_class   a USB Class node for mass storage, two sticks of which only
#               the second holds the default boot file: that one starts (the
#               platform's boot switches allow USB boot)
#   usb_class_refused  the same with USB boot switched off: the vendor policy
#               refuses the option before anything is written or searched
#   usb_class_volumes  a USB Class node matching one stick with two
#               partitions, only the second of which holds the default boot
#               file: that one starts
#   ram_disk    the test platform's Load File device answers with a FAT image
#               and registers it as a RAM disk: the default boot file on it
#               starts, and afterwards the RAM disk and its memory are gone
#   ram_disk_rejected  a URI option whose image holds no application: nothing
#               starts, and no RAM disk or its memory outlives the search
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/disk.sh
source "$here/../lib/disk.sh"
# shellcheck source=../lib/firmware.sh
source "$here/../lib/firmware.sh"
# shellcheck source=../lib/boot_option.sh
source "$here/../lib/boot_option.sh"

build=$(cd "${1:?usage: boot_paths.sh <build dir> <case>}" && pwd)
case_name=${2:?usage: boot_paths.sh <build dir> <case>}
efi=$build/efi
require_images "$efi" E2eBootPath E2eRecoveryLoader E2eBootManager E2ePlatform

SUCCESS=0x0000000000000000
UNSUPPORTED=0x8000000000000003
NOT_FOUND=0x800000000000000e
WARN_FILE_SYSTEM=0x0000000000000006
EFI_RESERVED_MEMORY_TYPE=0
EFI_CONVENTIONAL_MEMORY=7
DESCRIPTION="RL-E2E boot path"
END=7fff0400
# QEMU's usb-storage: vendor and product, and the mass storage interface
# (SCSI, bulk-only) of its one configuration.
USB_STORAGE_VENDOR=46f4
USB_STORAGE_PRODUCT=0001
RECOVERY_LOADER='EFI\Velnor\SystemRecovery\bootmgfw.efi'
DEFAULT_BOOT_FILE='EFI\BOOT\BOOTX64.EFI'
# The test platform's Load File device (LOAD_FILE_DEVICE_PATH_GUID).
LOAD_FILE_DEVICE_PATH=01041400e5e7e2c0524c2e4e9a115a6e2e7e5702$END
# Disks at fixed PCI addresses, so an option can name them.
ESP_DISK_SLOT=2
SECOND_DISK_SLOT=7
# The USB host controller behind the internal disks: the firmware's own boot
# options then try the ESP first, and the sticks come later in handle order.
USB_HOST_SLOT=8

run=$build/e2e-runs/boot_paths.$case_name
rm -rf "$run"
mkdir -p "$run/esp/EFI/BOOT" "$run/esp/RL-E2E"
cp "$efi/E2eBootPath.efi" "$run/esp/EFI/BOOT/BOOTX64.EFI"
cp "$efi/E2ePlatform.efi" "$run/esp/E2ePlatform.efi"
log=$run/debugcon.log

# le_hex <value> <bytes>: little-endian hex.
le_hex() {
  local value=$1 bytes=$2 i out=
  for ((i = 0; i < bytes; ++i)); do
    out+=$(printf '%02x' $(((value >> (8 * i)) & 255)))
  done
  echo "$out"
}

# guid_hex <GUID text>: the 16 bytes as EFI_GUID stores them.
guid_hex() {
  local g=${1//-/}
  g=${g,,}
  echo "${g:6:2}${g:4:2}${g:2:2}${g:0:2}${g:10:2}${g:8:2}${g:14:2}${g:12:2}${g:16:16}"
}

# file_node <path with backslashes>: a File Path node.
file_node() {
  local text=$1
  echo "0404$(le_hex $((4 + 2 * (${#text} + 1))) 2)$(ucs2_hex "$text")"
}

# hard_drive_node <partition> <start LBA> <size in sectors> <GPT partition GUID>
hard_drive_node() {
  echo "04012a00$(le_hex "$1" 4)$(le_hex "$2" 8)$(le_hex "$3" 8)$(guid_hex "$4")0202"
}

PCI_ROOT=02010c00d041030a00000000
# pci_node <device>: function 0 of that device.
pci_node() {
  echo "0101060000$(le_hex "$1" 1)"
}

# usb_class_node <vendor> <product> <class> <subclass> <protocol> (hex digits)
usb_class_node() {
  echo "030f0b00${1:2:2}${1:0:2}${2:2:2}${2:0:2}$3$4$5"
}

# usb_wwid_node <interface> <vendor> <product> <serial>
usb_wwid_node() {
  local serial=$4
  echo "0310$(le_hex $((10 + 2 * (${#serial} + 1))) 2)$(le_hex "$1" 2)${2:2:2}${2:0:2}${3:2:2}${3:0:2}$(ucs2_hex "$serial")"
}

# put_file <volume dir> <path with backslashes> <image>
put_file() {
  local file=${2//\\//}
  mkdir -p "$1/$(dirname "$file")"
  cp "$3" "$1/$file"
}

# usb_stick <id> <image> <serial> <port>: a usb-storage device on that root
# port of the xHCI controller (1-based). It reports removable media, as USB
# sticks do; QEMU's does so only when asked.
usb_sticks=0
usb_stick() {
  if ((usb_sticks++ == 0)); then
    E2E_QEMU_DEVICES+=(-device "qemu-xhci,id=xhci,addr=$USB_HOST_SLOT")
  fi
  E2E_QEMU_DEVICES+=(-drive "if=none,id=$1,format=raw,file=$2"
    -device "usb-storage,bus=xhci.0,port=$4,drive=$1,serial=$3,removable=on")
}

# check_started <role> <node kinds> <image path prefix>: the loader of that
# role started from an image path (device path and file path) with exactly
# these node kinds (as node_kinds prints them) and starting with the prefix.
check_started() {
  local role=$1 want=$2 prefix=$3 path kinds
  path=$(marker_value "$log" "$role image path ")
  kinds=$(node_kinds "$path")
  if [ "$kinds" != "$want" ]; then
    echo "$role: image path nodes '$kinds', expected '$want' (path $path)" >&2
    return 1
  fi
  if [[ "$path" != "$prefix"* ]]; then
    echo "$role: image path $path does not start with $prefix" >&2
    return 1
  fi
  echo "$role: started from $kinds" >&2
}

# check_option <role> <option path hex>: BootCurrent named a Boot#### holding
# the record as the app built it, with the short form as its path.
check_option() {
  local role=$1 option bytes expected
  option=$(marker_value "$log" "$role BootCurrent ")
  bytes=$(marker_value "$log" "$role $option bytes ")
  expected=$(load_option_hex 1 "$DESCRIPTION" "$2" "")
  if ! [[ "$option" =~ ^Boot[0-9A-F]{4}$ ]] || [ "$bytes" != "$expected" ]; then
    printf '%s: %s bytes\n  got      %s\n  expected %s\n' "$role" "${option:-no option}" "$bytes" "$expected" >&2
    return 1
  fi
}

# run_log <n>: the lines of start <n> of the app, into run<n>.log.
run_log() {
  awk -v from="${E2E_PREFIX}boot-path run $1" -v to="${E2E_PREFIX}boot-path run $(($1 + 1))" '
    { sub(/\r$/, "") }
    index($0, from) > 0 && substr($0, index($0, from)) == from { on = 1 }
    index($0, to) > 0 && substr($0, index($0, to)) == to { on = 0 }
    on' "$log" >"$run/run$1.log"
  echo "$run/run$1.log"
}

# check_partition_cache: the first start stored the recovery partition's own
# device path in "HDDP" (non-volatile, boot-service access) with one write;
# the second found the same value, booted the same file and wrote nothing.
check_partition_cache() {
  local first second cache1 cache2 path1 path2 expected writes
  first=$(run_log 1)
  second=$(run_log 2)
  cache1=$(marker_value "$first" "boot-path after HDDP ")
  path1=$(marker_value "$first" "recovery-loader image path ")
  local file_path
  file_path=$(file_node "\\$RECOVERY_LOADER")$END
  expected="${path1%"$file_path"}$END attributes 0x00000003"
  if [ "$cache1" != "$expected" ]; then
    printf 'HDDP after the first start\n  got      %s\n  expected %s\n' "$cache1" "$expected" >&2
    return 1
  fi
  # The firmware's Hard Drive node of the partition is the option's own.
  if [[ "$cache1" != *"${option_path:0:84}"* ]]; then
    echo "HDDP does not hold the option's Hard Drive node ${option_path:0:84}" >&2
    return 1
  fi
  writes=$(grep -ac "boot-path set-variable HDDP " "$first" || true)
  local hddp=${cache1%% *}
  if [ "$writes" != 1 ] ||
    ! grep -aq "boot-path set-variable HDDP attributes 0x00000003 size $((${#hddp} / 2)) -> $SUCCESS" "$first"; then
    echo "the first start wrote HDDP $writes times:" >&2
    grep -a "set-variable HDDP" "$first" >&2
    return 1
  fi
  cache2=$(marker_value "$second" "boot-path before HDDP ")
  path2=$(marker_value "$second" "recovery-loader image path ")
  if [ "$cache2" != "$cache1" ] || [ "$path2" != "$path1" ]; then
    printf 'second start: HDDP %s, loaded from %s\n' "$cache2" "$path2" >&2
    return 1
  fi
  if grep -aq "boot-path set-variable HDDP " "$second"; then
    echo "the second start rewrote HDDP:" >&2
    grep -a "set-variable HDDP" "$second" >&2
    return 1
  fi
  if [ "$(marker_value "$second" "boot-path after HDDP ")" != "$cache1" ]; then
    echo "HDDP changed in the second start" >&2
    return 1
  fi
  echo "HDDP: $hddp, kept by the second start" >&2
}

# check_stick_last: in the firmware's handle order the stick's volume comes
# after the internal partition holding the same file, so the stick was taken
# for being removable.
check_stick_last() {
  local internal stick
  internal=$(awk -v want="$PCI_ROOT$(pci_node $ESP_DISK_SLOT)04012a00$(le_hex 2 4)" '
    $2 == "boot-path" && $3 == "volume" && $5 == "fixed" && index($6, want) == 1 { print $4; exit }' "$log")
  stick=$(awk '$2 == "boot-path" && $3 == "volume" && $5 == "removable" { print $4; exit }' "$log")
  if [ -z "$internal" ] || [ -z "$stick" ] || ((stick < internal)); then
    echo "volume order: internal partition '$internal', stick '$stick'" >&2
    return 1
  fi
  echo "handle order: internal volume $internal before the stick's $stick" >&2
}

# check_buffers_given_back: every buffer the Load File device filled is free
# memory again once the boot is over.
check_buffers_given_back() {
  local kept
  kept=$(awk -v prefix="${E2E_PREFIX}boot-path load-file buffer " -v free=$EFI_CONVENTIONAL_MEMORY '
    { sub(/\r$/, "") }
    index($0, prefix) > 0 && $NF != free' "$log")
  if [ -n "$kept" ]; then
    echo "memory the RAM disks stood on is still taken:" >&2
    echo "$kept" >&2
    return 1
  fi
}

# A loader's lines when it starts from <file> and returns success.
loader_markers() {
  loader=("$1 started" "$1 load options size 0" "$1 image file $2" "$1 returns $SUCCESS")
}

data=$run/data
mkdir -p "$data"
# The disk with the ESP goes first in the firmware's own boot order: the
# sticks and the second disk hold default boot files of their own.
E2E_QEMU_DEVICES=(-drive "if=none,id=esp,format=raw,file=$run/disk.img"
  -device "virtio-blk-pci,drive=esp,addr=$ESP_DISK_SLOT,bootindex=0")
markers=()
rejected=()
option_path=
runs=1
connect_all=0
# The node kinds and leading bytes of the started loader's image path.
started_nodes=
started_prefix=
nothing_written=no
platform_config=()

# Each case sets the option path and what it expects, and defines
# make_disks, which runs once the configuration files are on the ESP.
case "$case_name" in
  hddp)
    # The recovery partition is the second, 32 MiB from LBA 67584.
    partition_guid=7E2E4C52-0E2E-4D5A-9B0C-48445050E2E0
    put_file "$data" "$RECOVERY_LOADER" "$efi/E2eRecoveryLoader.efi"
    make_disks() {
      build_disk "$run/disk.img" gpt "ef00:32:$run/esp" "0700:32:$data"
      sgdisk --partition-guid="2:$partition_guid" "$run/disk.img" >/dev/null
    }
    option_path=$(hard_drive_node 2 67584 65536 "$partition_guid")$(file_node "\\$RECOVERY_LOADER")$END
    runs=2
    export E2E_REBOOT=1
    started_nodes="02/01 01/01 04/01 04/04 7f/ff"
    started_prefix=$PCI_ROOT$(pci_node $ESP_DISK_SLOT)04012a00$(le_hex 2 4)
    loader_markers recovery-loader "\\$RECOVERY_LOADER"
    markers+=("boot-path run 1" "boot-path before HDDP absent" "boot-path calling BootLoadOption" "${loader[@]}"
      "boot-path BootStatus $SUCCESS" "boot-path done"
      "boot-path run 2" "boot-path calling BootLoadOption" "${loader[@]}" "boot-path BootStatus $SUCCESS" "boot-path done")
    rejected+=("boot-path run 3")
    ;;
  file_name)
    put_file "$data" 'RL-E2E\probe.efi' "$efi/E2eBootManager.efi"
    mkdir -p "$run/stick"
    put_file "$run/stick" 'RL-E2E\probe.efi' "$efi/E2eRecoveryLoader.efi"
    make_disks() {
      build_disk "$run/disk.img" gpt "ef00:32:$run/esp" "0700:32:$data"
      build_disk "$run/stick.img" mbr "0c:16:$run/stick"
    }
    usb_stick stick "$run/stick.img" RLE2E-STICK 1
    option_path=$(file_node '\RL-E2E\probe.efi')$END
    started_nodes="02/01 01/01 03/05 04/01 04/04 7f/ff"
    started_prefix=$PCI_ROOT$(pci_node $USB_HOST_SLOT)
    loader_markers recovery-loader '\RL-E2E\probe.efi'
    markers+=("boot-path run 1" "boot-path calling BootLoadOption" "${loader[@]}" "boot-path BootStatus $SUCCESS"
      "boot-path done")
    rejected+=("boot-manager started")
    ;;
  whole_disk)
    mkdir -p "$run/empty"
    put_file "$data" "$DEFAULT_BOOT_FILE" "$efi/E2eRecoveryLoader.efi"
    make_disks() {
      build_disk "$run/disk.img" gpt "ef00:32:$run/esp"
      build_disk "$run/second.img" gpt "0700:32:$run/empty" "0700:32:$data"
    }
    E2E_QEMU_DEVICES+=(-drive "if=none,id=second,format=raw,file=$run/second.img"
      -device "virtio-blk-pci,drive=second,addr=$SECOND_DISK_SLOT")
    # The disk itself, no partition; the boot file is on its second one.
    option_path=$PCI_ROOT$(pci_node $SECOND_DISK_SLOT)$END
    started_nodes="02/01 01/01 04/01 04/04 7f/ff"
    started_prefix=$PCI_ROOT$(pci_node $SECOND_DISK_SLOT)04012a00$(le_hex 2 4)
    loader_markers recovery-loader "\\$DEFAULT_BOOT_FILE"
    markers+=("boot-path run 1" "boot-path calling BootLoadOption" "${loader[@]}" "boot-path BootStatus $SUCCESS"
      "boot-path done")
    rejected+=("boot-path run 2")
    ;;
  usb_wwid | usb_class | usb_class_refused)
    mkdir -p "$run/stick-a" "$run/stick-b"
    put_file "$run/stick-b" "$DEFAULT_BOOT_FILE" "$efi/E2eRecoveryLoader.efi"
    if [ "$case_name" = usb_wwid ]; then
      # The first stick is bootable too, and both are up before the boot
      # (the firmware's USB bus driver, given the node, would otherwise bring
      # up only the stick it names): only the serial number keeps it out.
      put_file "$run/stick-a" "$DEFAULT_BOOT_FILE" "$efi/E2eBootManager.efi"
      option_path=$(usb_wwid_node 0 $USB_STORAGE_VENDOR $USB_STORAGE_PRODUCT RLE2E-STICK-B)$END
      connect_all=1
    else
      # Both sticks match; the first holds no boot file.
      option_path=$(usb_class_node ffff ffff 08 06 50)$END
      # The vendor policy boots a USB option only when the platform's boot
      # switches allow USB boot (byte 5); its boot order lists no entries.
      usb_boot=01
      [ "$case_name" = usb_class ] || usb_boot=00
      platform_config+=("velnor-boot-order=$(printf '00%.0s' {1..104})"
        "velnor-boot-options=0000000000${usb_boot}")
    fi
    make_disks() {
      build_disk "$run/disk.img" gpt "ef00:32:$run/esp"
      build_disk "$run/stick-a.img" mbr "0c:16:$run/stick-a"
      build_disk "$run/stick-b.img" mbr "0c:16:$run/stick-b"
    }
    usb_stick stick-a "$run/stick-a.img" RLE2E-STICK-A 1
    usb_stick stick-b "$run/stick-b.img" RLE2E-STICK-B 2
    loader_markers recovery-loader "\\$DEFAULT_BOOT_FILE"
    markers+=("boot-path run 1" "boot-path calling BootLoadOption")
    if [ "$case_name" = usb_class_refused ]; then
      # Refused before anything is written or searched.
      markers+=("boot-path BootStatus $UNSUPPORTED" "boot-path done")
      rejected+=("recovery-loader started")
      nothing_written=yes
    else
      markers+=("${loader[@]}" "boot-path BootStatus $SUCCESS" "boot-path done")
      # USB(1,0): the second root port, 0-based, interface 0.
      started_nodes="02/01 01/01 03/05 04/01 04/04 7f/ff"
      started_prefix=$PCI_ROOT$(pci_node $USB_HOST_SLOT)030506000100
    fi
    rejected+=("boot-manager started")
    ;;
  usb_class_volumes)
    mkdir -p "$run/stick-empty" "$run/stick-boot"
    put_file "$run/stick-boot" "$DEFAULT_BOOT_FILE" "$efi/E2eRecoveryLoader.efi"
    option_path=$(usb_class_node ffff ffff 08 06 50)$END
    platform_config+=("velnor-boot-order=$(printf '00%.0s' {1..104})" "velnor-boot-options=000000000001")
    make_disks() {
      build_disk "$run/disk.img" gpt "ef00:32:$run/esp"
      build_disk "$run/stick.img" gpt "0700:16:$run/stick-empty" "0700:16:$run/stick-boot"
    }
    usb_stick stick "$run/stick.img" RLE2E-STICK 1
    loader_markers recovery-loader "\\$DEFAULT_BOOT_FILE"
    markers+=("boot-path run 1" "boot-path calling BootLoadOption" "${loader[@]}" "boot-path BootStatus $SUCCESS"
      "boot-path done")
    # USB(0,0), then the stick's second partition.
    started_nodes="02/01 01/01 03/05 04/01 04/04 7f/ff"
    started_prefix=$PCI_ROOT$(pci_node $USB_HOST_SLOT)03050600000004012a00$(le_hex 2 4)
    rejected+=("boot-path run 2")
    ;;
  ram_disk_rejected)
    # A URI option: every Load File device is offered the whole path. The
    # image's default boot file is a boot service driver, which no boot
    # accepts; each call of the expansion downloads the image again.
    put_file "$data" "$DEFAULT_BOOT_FILE" "$efi/E2ePlatform.efi"
    build_whole_disk_fat "$run/esp/RL-E2E/ramdisk.img" 1 "$data"
    make_disks() {
      build_disk "$run/disk.img" gpt "ef00:32:$run/esp"
    }
    platform_config+=(load-file-ram-disk=1)
    uri=http://rl-e2e.invalid/boot.img
    option_path=0318$(le_hex $((4 + ${#uri})) 2)$(printf '%s' "$uri" | od -An -tx1 | tr -d ' \n')$END
    markers+=("boot-path run 1" "load-file device installed $LOAD_FILE_DEVICE_PATH" "boot-path ram disks before 0"
      "boot-path calling BootLoadOption" "boot-path BootStatus $NOT_FOUND" "boot-path ram disks after 0"
      "boot-path load-file buffer 0 memory type $EFI_CONVENTIONAL_MEMORY"
      "boot-path load-file buffer 1 memory type $EFI_CONVENTIONAL_MEMORY" "boot-path done")
    rejected+=("recovery-loader started")
    ;;
  ram_disk)
    put_file "$data" "$DEFAULT_BOOT_FILE" "$efi/E2eRecoveryLoader.efi"
    build_whole_disk_fat "$run/esp/RL-E2E/ramdisk.img" 1 "$data"
    ramdisk_size=$(stat -c %s "$run/esp/RL-E2E/ramdisk.img")
    make_disks() {
      build_disk "$run/disk.img" gpt "ef00:32:$run/esp"
    }
    platform_config+=(load-file-ram-disk=1)
    option_path=$LOAD_FILE_DEVICE_PATH
    started_nodes="01/04 04/09 04/04 7f/ff"
    started_prefix=${LOAD_FILE_DEVICE_PATH%"$END"}0409
    loader_markers recovery-loader "\\$DEFAULT_BOOT_FILE"
    markers+=("boot-path run 1" "load-file device installed $LOAD_FILE_DEVICE_PATH" "boot-path ram disks before 0"
      "boot-path calling BootLoadOption"
      "load-file LoadFile boot-policy 1 file path $END size 0 buffer null -> $WARN_FILE_SYSTEM"
      "load-file buffer memory type $EFI_RESERVED_MEMORY_TYPE"
      "load-file LoadFile boot-policy 1 file path $END size $ramdisk_size buffer set -> $WARN_FILE_SYSTEM"
      "${loader[@]}" "boot-path BootStatus $SUCCESS" "boot-path ram disks after 0"
      "boot-path load-file buffer 0 memory type $EFI_CONVENTIONAL_MEMORY" "boot-path done")
    ;;
  *)
    echo "unknown case '$case_name'" >&2
    exit 2
    ;;
esac

printf 'path=%s\nruns=%s\nconnect-all=%s\n' "$option_path" "$runs" "$connect_all" >"$run/esp/RL-E2E/boot-path.cfg"
if ((${#platform_config[@]})); then
  printf '%s\n' "${platform_config[@]}" >"$run/esp/RL-E2E/platform.cfg"
fi
make_disks

status=0
E2E_TIMEOUT=$((120 * runs)) run_firmware "$run" || status=$?
failed=0
expect_markers "$log" "${markers[@]}" || failed=1
if [ "$connect_all" = 1 ]; then
  expect_markers "$log" "boot-path connected all controllers" "boot-path calling BootLoadOption" || failed=1
fi
if ((${#rejected[@]})); then
  reject_markers "$log" "${rejected[@]}" || failed=1
fi
if [ -n "$started_nodes" ]; then
  check_started recovery-loader "$started_nodes" "$started_prefix" || failed=1
  check_option recovery-loader "$option_path" || failed=1
fi
if [ "$nothing_written" = yes ] && grep -aq "$E2E_PREFIX""boot-path set-variable" "$log"; then
  echo "a refused option had variables written:" >&2
  grep -a "boot-path set-variable" "$log" >&2
  failed=1
fi
case "$case_name" in
  hddp) check_partition_cache || failed=1 ;;
  file_name) check_stick_last || failed=1 ;;
  ram_disk | ram_disk_rejected) check_buffers_given_back || failed=1 ;;
esac
if [ "$status" -ne 0 ]; then
  echo "QEMU ended with status $status (124: the app did not power off in time)" >&2
  failed=1
fi
exit $failed
