# Disk images for firmware runs, built without root or loop devices: each FAT
# file system is made in a file of its own and written into the disk at its
# partition's offset.
#
# build_disk <image> <gpt|mbr> <partition>...
#   partition: "<type>:<size MiB>:<dir>"
#     type  GPT type code as sgdisk takes it (ef00 ESP, 0700 basic data) or,
#           on MBR, the one-byte partition type in hex (ef, 0c, 07).
#     dir   directory whose contents become the partition's FAT file system,
#           or "-" to leave the partition unformatted (zeros).
# Partitions are laid out in order from 1 MiB, 1 MiB aligned. MBR disks get
# the fixed disk signature MBR_DISK_SIGNATURE. E2E_SECTOR_SIZE=4096 lays the
# disk out in 4 KiB sectors (table, LBAs and FAT sectors), for a drive that
# reports 4 KiB logical blocks.
#
# write_bitlocker_boot_sector <image> <partition number>
#   Makes the first sector of a partition laid out by build_disk (every
#   partition 32 MiB) the boot sector of a BitLocker volume: OEM id
#   "-FVE-FS-", the FAT fields a BitLocker volume keeps zero, 55 AA.
#
# build_whole_disk_fat <image> <size MiB> <dir>
#   A disk that is one FAT file system from its first sector, with no
#   partition table: firmware sees a volume without a Hard Drive node.

MBR_DISK_SIGNATURE=0x4C52E2E0
export MTOOLS_SKIP_CHECK=1
_disk_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The disks' logical sector size, and how many sectors make a MiB.
_sector_size() {
  case "${E2E_SECTOR_SIZE:-512}" in
    512 | 4096) echo "${E2E_SECTOR_SIZE:-512}" ;;
    *) echo "E2E_SECTOR_SIZE must be 512 or 4096, not '$E2E_SECTOR_SIZE'" >&2; return 1 ;;
  esac
}
_sectors_per_mib() { echo $((1048576 / $(_sector_size))); }

# The first LBA of partition <n> (from 1) laid out by build_disk when every
# partition is 32 MiB.
partition_start_lba() {
  local mib
  mib=$(_sectors_per_mib) || return 1
  echo $((mib + ($1 - 1) * 32 * mib))
}

# printf escapes for a little-endian 32-bit value.
_le32() {
  printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255))
}

# _write_bytes <image> <offset> <printf escapes>
_write_bytes() {
  # shellcheck disable=SC2059  # the escapes are the format on purpose
  printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

_fat_partition() {
  local image=$1 start_lba=$2 size_mib=$3 dir=$4 sector
  sector=$(_sector_size)
  local fat="$image.part$start_lba"
  rm -f "$fat"
  mkfs.vfat -S "$sector" -C "$fat" $((size_mib * 1024)) >/dev/null
  if [ -n "$(ls -A "$dir")" ]; then
    mcopy -s -Q -i "$fat" "$dir"/* ::/
  fi
  dd if="$fat" of="$image" bs=1M seek=$((start_lba * sector / 1048576)) conv=notrunc status=none
  rm -f "$fat"
}

build_disk() {
  local image=$1 scheme=$2
  shift 2
  case "$scheme" in
    gpt | mbr) ;;
    *) echo "build_disk: scheme must be gpt or mbr, not '$scheme'" >&2; return 1 ;;
  esac
  if [ "$scheme" = mbr ] && [ $# -gt 4 ]; then
    echo "build_disk: an MBR holds at most 4 primary partitions" >&2
    return 1
  fi

  local sector mib
  sector=$(_sector_size) || return 1
  mib=$(_sectors_per_mib)
  local types=() sizes=() dirs=() starts=() part lba=$mib
  for part in "$@"; do
    local type size dir
    IFS=: read -r type size dir <<<"$part"
    if [ -z "$type" ] || ! [[ "$size" =~ ^[1-9][0-9]*$ ]] || [ -z "$dir" ]; then
      echo "build_disk: bad partition '$part' (want <type>:<size MiB>:<dir|->)" >&2
      return 1
    fi
    if [ "$scheme" = mbr ] && ! [[ "$type" =~ ^[0-9a-fA-F]{2}$ ]]; then
      echo "build_disk: MBR partition type must be one hex byte, not '$type'" >&2
      return 1
    fi
    if [ "$dir" != - ] && [ ! -d "$dir" ]; then
      echo "build_disk: no directory '$dir'" >&2
      return 1
    fi
    types+=("$type") sizes+=("$size") dirs+=("$dir") starts+=("$lba")
    lba=$((lba + size * mib))
  done

  rm -f "$image"
  # One MiB after the last partition leaves room for the backup GPT.
  truncate -s $(((lba + mib) * sector)) "$image"

  local i
  if [ "$scheme" = gpt ] && [ "$sector" = 512 ]; then
    local args=(--clear)
    for i in "${!types[@]}"; do
      local n=$((i + 1))
      args+=(--new="$n:${starts[i]}:$((starts[i] + sizes[i] * mib - 1))" --typecode="$n:${types[i]}")
    done
    sgdisk "${args[@]}" "$image" >/dev/null
  elif [ "$scheme" = gpt ]; then
    local args=()
    for i in "${!types[@]}"; do
      args+=("${types[i],,}:${starts[i]}:$((starts[i] + sizes[i] * mib - 1))")
    done
    python3 "$_disk_lib/gpt.py" "$image" "$sector" "${args[@]}"
  else
    _write_bytes "$image" 440 "$(_le32 $MBR_DISK_SIGNATURE)"
    for i in "${!types[@]}"; do
      # Status 0, CHS fields saturated: firmware uses the LBA fields.
      _write_bytes "$image" $((446 + 16 * i)) \
        "\\x00\\xfe\\xff\\xff\\x${types[i]}\\xfe\\xff\\xff$(_le32 "${starts[i]}")$(_le32 $((sizes[i] * mib)))"
    done
    _write_bytes "$image" 510 '\x55\xaa'
  fi

  for i in "${!types[@]}"; do
    if [ "${dirs[i]}" != - ]; then
      _fat_partition "$image" "${starts[i]}" "${sizes[i]}" "${dirs[i]}"
    fi
  done
}

write_bitlocker_boot_sector() {
  local image=$1 partition=$2 sector start
  sector=$(_sector_size) || return 1
  start=$(partition_start_lba "$partition")
  local offset=$((start * sector))
  # Jump, OEM id, bytes per sector, 8 sectors per cluster; reserved
  # sectors, FAT count, root entries and 16-bit total sectors stay zero; media
  # F8; 16-bit FAT size zero; 63 sectors per track, 255 heads, hidden sectors;
  # 32-bit total sectors zero.
  _write_bytes "$image" "$offset" "\\xeb\\x58\\x90-FVE-FS-$(_le32 "$sector" | cut -c1-8)\\x08"
  _write_bytes "$image" $((offset + 21)) '\xf8'
  _write_bytes "$image" $((offset + 24)) "\\x3f\\x00\\xff\\x00$(_le32 "$start")"
  _write_bytes "$image" $((offset + 510)) '\x55\xaa'
}

build_whole_disk_fat() {
  local image=$1 size_mib=$2 dir=$3
  rm -f "$image"
  mkfs.vfat -C "$image" $((size_mib * 1024)) >/dev/null
  if [ -n "$(ls -A "$dir")" ]; then
    mcopy -s -Q -i "$image" "$dir"/* ::/
  fi
}
