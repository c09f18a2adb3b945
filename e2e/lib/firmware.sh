# Runs the stock virtual-machine firmware on prepared disks and checks what
# the test applications wrote to the debug console.
#
# run_firmware <run dir> <disk image>...
#   Boots with a fresh copy of the firmware's variable store, the disks as
#   virtio drives in the order given, and leaves in the run dir:
#   debugcon.log (port 0x402, the test apps' channel), serial.log (the
#   firmware's console), qemu.log (QEMU's own messages). The run is bounded
#   by E2E_TIMEOUT seconds (default 120: a run takes about 10 s alone, but
#   the scenarios run side by side and a loaded 2-core machine is slower).
#   Returns QEMU's status, 124 on timeout.
#   OVMF_CODE / OVMF_VARS may name other firmware files; E2E_ACCEL=kvm asks
#   for hardware virtualization instead of software emulation.
#   E2E_REBOOT=1 lets a reset restart the machine (on the same variable
#   store) instead of ending QEMU. E2E_SECURE_BOOT=1 boots the package's
#   Secure Boot firmware with its snakeoil keys enrolled. E2E_MONITOR=<path>
#   offers the QEMU monitor on that Unix socket. E2E_QEMU_DEVICES, a bash
#   array the caller sets, adds QEMU options after the disks (USB host
#   controllers and sticks, disks at fixed PCI addresses).
#   E2E_DISK_BUS attaches the disks on another storage bus: virtio (the
#   default, virtio-blk), sata (an AHCI controller, one port per disk), nvme
#   (one controller per disk), virtio-scsi (one controller, one target per
#   disk) or usb (an xHCI controller, each disk a removable usb-storage
#   stick). E2E_SECTOR_SIZE=4096 makes the disks report 4 KiB logical and
#   physical blocks (virtio and nvme only). E2E_MACHINE names the QEMU
#   machine type: q35 (the default) or pc.
#   E2E_FIRMWARE=uboot boots U-Boot's UEFI instead (package u-boot-qemu,
#   UBOOT_ROM may name another image): machine pc, the disks on IDE, no
#   pflash (U-Boot keeps its variables in \ubootefi.var on the ESP), and
#   QEMU's isa-debug-exit device, through which the test apps power off
#   (U-Boot's ResetSystem(EfiResetShutdown) never returns). That exit is
#   reported as status 0; a run that ends by a reset under -no-reboot as 125.
#
# uboot_variable_text <disk image>
#   The text of U-Boot's variable file, \ubootefi.var on the disk's first
#   partition (at 1 MiB), with the zero bytes of its UTF-16 names dropped.
#   Fails when the file is not there.
#
# expect_markers <log> <line>...
#   Each line must appear in the log as the text after E2E_PREFIX, in the
#   order given. On a miss it names the line and prints the logs' tails.
#
# reject_markers <log> <line>...
#   None of the lines may appear in the log (as the text after E2E_PREFIX).
#
# count_markers <log> <line>
#   How many lines of the log are exactly that line after E2E_PREFIX.
#
# marker_value <log> <text>
#   The rest of the first line whose text after E2E_PREFIX starts with
#   <text>; empty when there is none.
#
# A failing scenario explains itself: a script of e2e/scenarios that sources
# this file and exits with an error is run once more, unchanged, with the
# narrating driver (efi/RecoveryLaunchDebug.efi, built next to the release
# one) in the place of RecoveryLaunch.efi (and E2eBootPathDebug.efi, the
# boot-path app built from the narrating driver's code, in the place of
# E2eBootPath.efi), and the driver's lines of that run
# ("RecoveryLaunch: ...", on QEMU's debug console amid the test apps' lines)
# are printed after the failure. Only failures pay for the second run; its
# status is not the scenario's, which stays the first run's. The rerun works
# in <build dir>/e2e-narrating/<scenario>/ (a build dir of links to the real
# one), so the failed run's folder is kept as it was. Of the firmware images
# with the driver built in, the stock, settings-absent and whole-feature ones
# are made again around the narrating driver's firmware file; the Secure Boot
# (snakeoil-signed) and unmet-dependency ones keep the release driver. E2E_NARRATE=0 turns the rerun off.

E2E_PREFIX="RL-E2E: "
DRIVER_NARRATION_PREFIX="RecoveryLaunch: "
# At most this many lines of a rerun are printed.
_NARRATION_MAX_LINES=600

# _narrate_failure <status> <scenario script> <arguments...>
_narrate_failure() {
  local status=$1 script=$2
  shift 2
  local build=${1:-}
  [ -n "$build" ] && [ -d "$build/efi" ] || return 0
  if [ ! -f "$build/efi/RecoveryLaunchDebug.efi" ]; then
    echo "(no $build/efi/RecoveryLaunchDebug.efi: the failure is not rerun with the narrating driver)" >&2
    return 0
  fi
  local name
  name=$(basename "$script" .sh)
  local arg
  for arg in "${@:2}"; do name+=.${arg//[^A-Za-z0-9_-]/_}; done
  name+=${E2E_FIRMWARE:+.$E2E_FIRMWARE}
  local shadow=$build/e2e-narrating/$name file
  rm -rf "$shadow"
  mkdir -p "$shadow/efi" "$shadow/e2e-runs"
  for file in "$build/efi"/*; do ln -s "$(realpath "$file")" "$shadow/efi/$(basename "$file")"; done
  rm -f "$shadow/efi/RecoveryLaunch.efi" "$shadow/efi/RecoveryLaunch.ffs"
  cp "$build/efi/RecoveryLaunchDebug.efi" "$shadow/efi/RecoveryLaunch.efi"
  # The boot-path app holds the driver's code itself.
  if [ -f "$build/efi/E2eBootPathDebug.efi" ]; then
    rm -f "$shadow/efi/E2eBootPath.efi"
    cp "$build/efi/E2eBootPathDebug.efi" "$shadow/efi/E2eBootPath.efi"
  fi
  [ ! -f "$build/efi/RecoveryLaunchDebug.ffs" ] || cp "$build/efi/RecoveryLaunchDebug.ffs" "$shadow/efi/RecoveryLaunch.ffs"
  if [ -d "$build/firmware" ]; then
    mkdir -p "$shadow/firmware"
    local kind
    for file in "$build/firmware"/*.fd; do
      [ -e "$file" ] || continue
      kind=$(basename "$file" .recovery.fd)
      kind=${kind#OVMF_CODE_4M.}
      case "$kind" in
        stock | settings-absent | feature | feature-ms) ;;
        *) kind= ;;
      esac
      if [ -n "$kind" ] && [ -f "$shadow/efi/RecoveryLaunch.ffs" ]; then
        bash "$(dirname "${BASH_SOURCE[0]}")/make_embedded_firmware.sh" "$kind" "$shadow/efi/RecoveryLaunch.ffs" \
          "$shadow/efi/RecoveryLaunch.efi" "$shadow/firmware/$(basename "$file")" >>"$shadow/embed.log" 2>&1 ||
          ln -sf "$(realpath "$file")" "$shadow/firmware/$(basename "$file")"
      else
        ln -s "$(realpath "$file")" "$shadow/firmware/$(basename "$file")"
      fi
    done
  fi
  echo "=== the scenario failed (status $status); rerun once with the narrating driver:" >&2
  local rerun=0
  E2E_NARRATING=1 bash "$script" "$shadow" "${@:2}" >"$shadow/rerun.log" 2>&1 || rerun=$?
  echo "=== rerun status $rerun (its output: $shadow/rerun.log); the driver's narration, amid the test apps' lines:" >&2
  local log found=0
  while IFS= read -r log; do
    found=1
    echo "--- $log" >&2
    sed 's/\r$//' "$log" | grep -a -e "$DRIVER_NARRATION_PREFIX" -e "$E2E_PREFIX" |
      head -n "$_NARRATION_MAX_LINES" >&2 || true
  done < <(find "$shadow/e2e-runs" -name debugcon.log 2>/dev/null | sort)
  [ "$found" = 1 ] || echo "(the rerun left no debug console log)" >&2
}

_on_scenario_exit() {
  local status=$?
  trap - EXIT
  if [ "$status" -ne 0 ] && [ -z "${E2E_NARRATING:-}" ] && [ "${E2E_NARRATE:-1}" = 1 ]; then
    _narrate_failure "$status" "$_SCENARIO_SCRIPT" ${_SCENARIO_ARGS[@]+"${_SCENARIO_ARGS[@]}"} || true
  fi
  exit "$status"
}

# Sourced at the top of a scenario, this file still sees the script's own
# name and arguments.
if [ "$(basename "$(dirname "$(realpath "$0")")")" = scenarios ]; then
  _SCENARIO_SCRIPT=$(realpath "$0")
  _SCENARIO_ARGS=("$@")
  trap _on_scenario_exit EXIT
fi

_find_ovmf_file() {
  local name=$1 path
  for path in "/usr/share/OVMF/$name" $(dpkg -L ovmf 2>/dev/null | grep "/$name\$" || true); do
    if [ -f "$path" ]; then
      echo "$path"
      return 0
    fi
  done
  echo "firmware file $name not found (package ovmf)" >&2
  return 1
}

_find_uboot_rom() {
  local path
  for path in /usr/lib/u-boot/qemu-x86_64/u-boot.rom \
    $(dpkg -L u-boot-qemu 2>/dev/null | grep '/qemu-x86_64/u-boot.rom$' || true); do
    if [ -f "$path" ]; then
      echo "$path"
      return 0
    fi
  done
  echo "firmware file qemu-x86_64/u-boot.rom not found (package u-boot-qemu)" >&2
  return 1
}

# The status the test apps' isa-debug-exit write gives (16 << 1 | 1).
_UBOOT_POWER_OFF_STATUS=33

# _uboot_status <QEMU status>: run_firmware's status for a U-Boot run.
_uboot_status() {
  case $1 in
    "$_UBOOT_POWER_OFF_STATUS") echo 0 ;;
    0)
      echo "the machine reset instead of powering off" >&2
      echo 125
      ;;
    *) echo "$1" ;;
  esac
}

_accel_args() {
  # KVM only on request: a /dev/kvm that opens is no proof that it runs the
  # firmware (on some hosts the guest dies at its first FPU instruction), and
  # a failed KVM guest hangs until the timeout instead of failing.
  if [ "${E2E_ACCEL:-tcg}" = kvm ]; then
    if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
      echo "-accel kvm"
      return 0
    fi
    echo "E2E_ACCEL=kvm, but /dev/kvm is not usable; using TCG" >&2
  fi
  echo "-accel tcg"
}

# _disk_args <bus> <disk image>...: fills _disk_bus_args with the QEMU
# options that attach the disks, in the order given, on that bus with
# E2E_SECTOR_SIZE blocks.
_disk_args() {
  local bus=$1 sector=${E2E_SECTOR_SIZE:-512} blocks='' disk i=0
  shift
  _disk_bus_args=()
  case "$sector" in
    512) ;;
    4096)
      case "$bus" in
        virtio | nvme) blocks=,logical_block_size=4096,physical_block_size=4096 ;;
        *) echo "E2E_SECTOR_SIZE=4096 needs E2E_DISK_BUS virtio or nvme, not '$bus'" >&2; return 1 ;;
      esac
      ;;
    *) echo "E2E_SECTOR_SIZE must be 512 or 4096, not '$sector'" >&2; return 1 ;;
  esac
  # shellcheck disable=SC2054  # QEMU device options whose values hold commas
  case "$bus" in
    virtio | nvme | ide) ;;
    sata) _disk_bus_args+=(-device ahci,id=ahci) ;;
    virtio-scsi) _disk_bus_args+=(-device virtio-scsi-pci,id=scsi) ;;
    usb) _disk_bus_args+=(-device qemu-xhci,id=xhci) ;;
    *) echo "E2E_DISK_BUS must be virtio, sata, nvme, virtio-scsi or usb, not '$bus'" >&2; return 1 ;;
  esac
  for disk in "$@"; do
    if [ -z "$blocks" ] && { [ "$bus" = virtio ] || [ "$bus" = ide ]; }; then
      _disk_bus_args+=(-drive "file=$disk,format=raw,if=$bus")
    else
      _disk_bus_args+=(-drive "if=none,id=disk$i,format=raw,file=$disk")
      case "$bus" in
        virtio) _disk_bus_args+=(-device "virtio-blk-pci,drive=disk$i$blocks") ;;
        sata) _disk_bus_args+=(-device "ide-hd,drive=disk$i,bus=ahci.$i") ;;
        nvme) _disk_bus_args+=(-device "nvme,drive=disk$i,serial=RLE2E-NVME-$i$blocks") ;;
        virtio-scsi) _disk_bus_args+=(-device "scsi-hd,drive=disk$i,bus=scsi.0,scsi-id=$i,lun=0") ;;
        # Root ports count from 1; sticks report removable media.
        usb) _disk_bus_args+=(-device "usb-storage,drive=disk$i,bus=xhci.0,port=$((i + 1)),removable=on") ;;
      esac
    fi
    i=$((i + 1))
  done
}

run_firmware() {
  local run_dir=$1
  shift
  local code vars machine=${E2E_MACHINE:-q35} disk_bus=${E2E_DISK_BUS:-virtio} firmware=${E2E_FIRMWARE:-ovmf}
  case "$machine" in
    q35 | pc) ;;
    *) echo "E2E_MACHINE must be q35 or pc, not '$machine'" >&2; return 2 ;;
  esac
  local args=(-m 512 -display none -vga std -nic none)
  if [ "$firmware" = uboot ] && [ "${E2E_SECURE_BOOT:-0}" = 1 ]; then
    echo "E2E_SECURE_BOOT=1 boots OVMF's Secure Boot image; there is none for U-Boot here" >&2
    return 2
  elif [ "$firmware" = uboot ]; then
    # The machine U-Boot's x86-64 build is made for; its distro boot scans
    # IDE disks.
    code=${UBOOT_ROM:-$(_find_uboot_rom)} || return 1
    if [ "${E2E_MACHINE:-pc}" != pc ] || [ "${E2E_DISK_BUS:-ide}" != ide ]; then
      echo "E2E_FIRMWARE=uboot runs on machine pc with IDE disks only" >&2
      return 2
    fi
    machine=pc disk_bus=ide
    args+=(-bios "$code" -device isa-debug-exit,iobase=0xf4,iosize=0x04)
  elif [ "${E2E_SECURE_BOOT:-0}" = 1 ]; then
    # The variable store is only writable from SMM on this firmware.
    code=${OVMF_CODE:-$(_find_ovmf_file OVMF_CODE_4M.snakeoil.fd)}
    vars=${OVMF_VARS:-$(_find_ovmf_file OVMF_VARS_4M.snakeoil.fd)}
    [ "$machine" = q35 ] || { echo "E2E_SECURE_BOOT=1 needs E2E_MACHINE=q35" >&2; return 2; }
    machine=q35,smm=on
    # shellcheck disable=SC2054  # one QEMU option whose value holds commas
    args+=(-global driver=cfi.pflash01,property=secure,value=on)
  else
    code=${OVMF_CODE:-$(_find_ovmf_file OVMF_CODE_4M.fd)}
    vars=${OVMF_VARS:-$(_find_ovmf_file OVMF_VARS_4M.fd)}
  fi
  [ "${E2E_REBOOT:-0}" = 1 ] || args+=(-no-reboot)
  rm -f "$run_dir/debugcon.log" "$run_dir/serial.log" "$run_dir/qemu.log"
  if [ "$firmware" != uboot ]; then
    cp --no-preserve=mode "$vars" "$run_dir/vars.fd"
    args+=(-drive "if=pflash,format=raw,unit=0,readonly=on,file=$code"
      -drive "if=pflash,format=raw,unit=1,file=$run_dir/vars.fd")
  fi

  args+=(-machine "$machine"
    -debugcon "file:$run_dir/debugcon.log" -global isa-debugcon.iobase=0x402
    -serial "file:$run_dir/serial.log")
  if [ -n "${E2E_MONITOR:-}" ]; then
    args+=(-monitor "unix:$E2E_MONITOR,server=on,wait=off")
  else
    args+=(-monitor none)
  fi
  _disk_args "$disk_bus" "$@" || return 2
  args+=("${_disk_bus_args[@]}")
  args+=(${E2E_QEMU_DEVICES[@]+"${E2E_QEMU_DEVICES[@]}"})
  # shellcheck disable=SC2207  # the accelerator options are plain words
  args+=($(_accel_args))

  local status=0 started=$SECONDS
  timeout --kill-after=5 "${E2E_TIMEOUT:-120}" qemu-system-x86_64 "${args[@]}" >"$run_dir/qemu.log" 2>&1 || status=$?
  echo "firmware run ($firmware): $((SECONDS - started)) s, QEMU status $status"
  [ "$firmware" != uboot ] || status=$(_uboot_status "$status")
  return $status
}

uboot_variable_text() {
  local copy
  copy=$(mktemp)
  if ! mcopy -n -i "$1@@1M" ::/ubootefi.var "$copy" 2>/dev/null; then
    rm -f "$copy"
    echo "no \\ubootefi.var on the first partition of $1" >&2
    return 1
  fi
  tr -d '\000' <"$copy"
  rm -f "$copy"
}

_show_log_tail() {
  echo "--- last lines of $1:"
  if [ -f "$1" ]; then
    # The firmware console writes escape sequences; keep the readable part.
    tail -c 3000 "$1" | sed -E 's/\x1b\[[0-9;=?]*[A-Za-z]//g' | tr -cd '\11\12\40-\176' | tail -n 25
  else
    echo "(no file)"
  fi
}

expect_markers() {
  local log=$1
  shift
  local missing
  missing=$(awk -v prefix="$E2E_PREFIX" '
    BEGIN { for (i = 1; i < ARGC; ++i) want[i] = ARGV[i]; n = ARGC - 1; ARGC = 1; next_want = 1 }
    {
      sub(/\r$/, "")
      at = index($0, prefix)
      if (next_want <= n && at > 0 && substr($0, at + length(prefix)) == want[next_want]) ++next_want
    }
    END { if (next_want <= n) print want[next_want] }
  ' "$@" <"$log" 2>/dev/null || true)
  if [ ! -f "$log" ]; then
    missing=$1
  fi
  if [ -n "$missing" ]; then
    echo "MISSING marker \"$E2E_PREFIX$missing\" in $log" >&2
    local dir
    dir=$(dirname "$log")
    _show_log_tail "$log" >&2
    _show_log_tail "$dir/serial.log" >&2
    _show_log_tail "$dir/qemu.log" >&2
    return 1
  fi
  echo "all ${#} markers seen in order"
}

reject_markers() {
  local log=$1
  shift
  local found
  found=$(awk -v prefix="$E2E_PREFIX" '
    BEGIN { for (i = 1; i < ARGC; ++i) bad[ARGV[i]] = 1; ARGC = 1 }
    {
      sub(/\r$/, "")
      at = index($0, prefix)
      if (at > 0 && (substr($0, at + length(prefix)) in bad)) { print substr($0, at + length(prefix)); exit }
    }
  ' "$@" <"$log" 2>/dev/null || true)
  if [ -n "$found" ]; then
    echo "UNEXPECTED marker \"$E2E_PREFIX$found\" in $log" >&2
    return 1
  fi
}

marker_value() {
  awk -v want="$E2E_PREFIX$2" '
    {
      sub(/\r$/, "")
      at = index($0, want)
      if (at > 0) { print substr($0, at + length(want)); exit }
    }
  ' "$1" 2>/dev/null || true
}

count_markers() {
  awk -v want="$E2E_PREFIX$2" '
    { sub(/\r$/, ""); at = index($0, want); if (at > 0 && substr($0, at) == want) ++n }
    END { print n + 0 }
  ' "$1" 2>/dev/null || echo 0
}

# require_images <efi dir> <name>...: fails the scenario unless every named
# image has been built there.
require_images() {
  local dir=$1 name
  shift
  for name in "$@"; do
    [ -f "$dir/$name.efi" ] || { echo "missing $dir/$name.efi: build the e2e images first" >&2; return 1; }
  done
}
