#!/usr/bin/env bash
# One QEMU run of the real-firmware bench on the stock virtual-machine
# firmware: the bench launcher (BOOTX64.EFI) starts the test platform and
# RecoveryLaunch.efi, times rounds of LaunchRecovery against a bare
# LoadImage + StartImage of the same loader, and writes its lines to the
# debug console (bench/firmware/launcher.cpp).
# Usage: bench/firmware_bench.sh <build dir> <small|large> [BASELINE.efi]
#   small  the loaders are a 2 KiB application
#   large  the loaders carry 1.5 MiB of data, the size of a Windows Boot Manager
#   BASELINE.efi  another build of RecoveryLaunch.efi, launched in turns with
#          the build's in the same run (lines "bench-base ..."; see
#          bench/firmware_pair.sh)
# Leaves <build dir>/bench-runs/<case>/debugcon.log and prints its path (the
# only line on standard output); fails unless the run reached "bench done".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: bench/firmware_bench.sh <build dir> <small|large> [BASELINE.efi]"
case "${1:-}" in -h|--help) echo "$usage"; exit 0 ;; esac
# shellcheck source=../e2e/lib/disk.sh
source "$here/../e2e/lib/disk.sh"
# shellcheck source=../e2e/lib/firmware.sh
source "$here/../e2e/lib/firmware.sh"

build=$(cd "${1:?$usage}" && pwd)
case_name=${2:?$usage}
baseline=${3:-}
efi=$build/efi
case "$case_name" in
  small) loader=$efi/BenchLoader.efi ;;
  large) loader=$efi/BenchLoaderLarge.efi ;;
  *) echo "unknown case '$case_name'" >&2; exit 2 ;;
esac
for f in "$efi/RecoveryLaunch.efi" "$efi/E2ePlatform.efi" "$efi/BenchLauncher.efi" "$loader"; do
  [ -f "$f" ] || { echo "missing $f: build the bench images first" >&2; exit 1; }
done

run=$build/bench-runs/$case_name${baseline:+-paired}
rm -rf "$run"
mkdir -p "$run/esp/EFI/BOOT" "$run/data/EFI/Microsoft/Boot" "$run/data/EFI/Velnor/SystemRecovery"
cp "$efi/BenchLauncher.efi" "$run/esp/EFI/BOOT/BOOTX64.EFI"
cp "$efi/RecoveryLaunch.efi" "$efi/E2ePlatform.efi" "$run/esp/"
if [ -n "$baseline" ]; then
  cp "$baseline" "$run/esp/RecoveryLaunchBase.efi"
fi
cp "$loader" "$run/data/EFI/Microsoft/Boot/bootmgfw.efi"
cp "$loader" "$run/data/EFI/Velnor/SystemRecovery/bootmgfw.efi"
build_disk "$run/disk.img" gpt "ef00:32:$run/esp" "0700:32:$run/data"

status=0
E2E_TIMEOUT=${E2E_TIMEOUT:-180} run_firmware "$run" "$run/disk.img" >&2 || status=$?
if ! grep -q "${E2E_PREFIX}bench done" "$run/debugcon.log" 2>/dev/null; then
  echo "the bench run did not finish (QEMU status $status):" >&2
  grep -a "$E2E_PREFIX" "$run/debugcon.log" 2>/dev/null | grep -v "bench trace" | tail -n 20 >&2 || true
  exit 1
fi
echo "$run/debugcon.log"
