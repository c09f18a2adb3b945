#!/usr/bin/env bash
# Installs what the build and the real-firmware runs need on a Debian machine,
# then configures the build directory (BUILD_DIR, default build/) and prints
# its path. Safe to run again. It builds nothing.
#
#   tools/setup.sh
set -euo pipefail
case "${1:-}" in
  -h | --help) echo "usage: [BUILD_DIR=DIR] tools/setup.sh"; exit 0 ;;
  "") ;;
  *) echo "usage: [BUILD_DIR=DIR] tools/setup.sh" >&2; exit 2 ;;
esac

packages=(cmake ninja-build clang lld libgtest-dev qemu-system-x86 ovmf gdisk mtools dosfstools grub-efi-amd64-bin shim-signed grub-efi-amd64-signed sbsigntool openssl python3 llvm u-boot-qemu ovmf-ia32 qemu-efi-aarch64)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq || true
  "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ >/dev/null
echo "$build"
