#!/usr/bin/env bash
# Builds the shipped firmware files twice, from two copies of the source tree
# in different folders, into two build folders, at two times, under different
# time zones and locales, and requires byte-identical results: the driver
# image, the caller and the F11 registration with their firmware files, and
# the stock firmware image with each build's three files embedded (from the
# same input image).
#
# build_twice.sh SOURCE_ROOT [OVMF_CODE.fd]
# JOBS sets the parallel jobs of each build (default 2).
set -euo pipefail
source_root=$(cd "${1:?usage: build_twice.sh SOURCE_ROOT [OVMF_CODE.fd]}" && pwd)
firmware=${2:-}
jobs=${JOBS:-2}
work=$(mktemp -d "${TMPDIR:-/tmp}/build-twice.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The second tree is a copy at another depth, so a path that reached an
# image would change it. What is built is what the tree holds now, committed
# or not: the files git tracks or would track.
copy=$work/elsewhere/a-longer-folder-name/source
mkdir -p "$copy"
git -C "$source_root" ls-files -z --cached --others --exclude-standard |
  (cd "$source_root" && xargs -0 cp --parents -t "$copy" 2>/dev/null || true)

shipped=(efi/RecoveryLaunch.efi efi/RecoveryLaunch.ffs efi/RecoveryStart.efi efi/RecoveryStart.ffs
  efi/RecoveryHotKey.efi efi/RecoveryHotKey.ffs)
build() {  # build <source> <build folder> [env...]
  local src=$1 out=$2
  shift 2
  env "$@" cmake -S "$src" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  env "$@" cmake --build "$out" -j"$jobs" \
    --target RecoveryLaunch RecoveryLaunchFfs RecoveryStart RecoveryStartFfs RecoveryHotKey RecoveryHotKeyFfs >/dev/null
}
build "$source_root" "$work/one"
# A link in a later second than the first one's.
sleep 1
build "$copy" "$work/two/build" TZ=Pacific/Kiritimati LC_ALL=C

failed=0
same() {  # same <what> <file one> <file two>
  if cmp -s "$2" "$3"; then
    echo "same: $1 ($(sha256sum <"$2" | cut -c1-16))"
  else
    echo "DIFFERENT: $1 ($(cmp -l "$2" "$3" | wc -l) bytes differ; first offsets:" \
      "$(cmp -l "$2" "$3" | head -n 4 | awk '{printf "%d ", $1 - 1}'))"
    failed=1
  fi
}
for f in "${shipped[@]}"; do
  same "$f" "$work/one/$f" "$work/two/build/$f"
done

if [ -n "$firmware" ]; then
  # Each side embeds its own files: embed-driver's defaults would take the
  # project build's for both.
  for side in one two/build; do
    "$source_root/tools/embed-driver" -q --ffs "$work/$side/efi/RecoveryLaunch.ffs" \
      --caller "$work/$side/efi/RecoveryStart.ffs" --hotkey "$work/$side/efi/RecoveryHotKey.ffs" \
      "$firmware" "$work/$side/embedded.fd"
  done
  same "$(basename "$firmware") with the three files embedded" "$work/one/embedded.fd" "$work/two/build/embedded.fd"
fi
exit "$failed"
