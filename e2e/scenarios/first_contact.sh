#!/usr/bin/env bash
# First contact: the firmware boots our app from the ESP, the app loads and
# starts RecoveryLaunch.efi from the same volume and finds its protocol.
# Usage: first_contact.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/disk.sh
source "$here/../lib/disk.sh"
# shellcheck source=../lib/firmware.sh
source "$here/../lib/firmware.sh"

build=$(cd "${1:?usage: first_contact.sh <build dir>}" && pwd)
app=$build/efi/E2eFirstContact.efi
driver=$build/efi/RecoveryLaunch.efi
for f in "$app" "$driver"; do
  [ -f "$f" ] || { echo "missing $f: build the targets RecoveryLaunch and E2eFirstContact first" >&2; exit 1; }
done

run=$build/e2e-runs/first_contact
rm -rf "$run"
mkdir -p "$run/esp/EFI/BOOT"
cp "$app" "$run/esp/EFI/BOOT/BOOTX64.EFI"
cp "$driver" "$run/esp/RecoveryLaunch.efi"
build_disk "$run/disk.img" gpt "ef00:32:$run/esp"

status=0
run_firmware "$run" "$run/disk.img" || status=$?
expect_markers "$run/debugcon.log" \
  "first-contact app started" \
  "driver loaded" \
  "driver loaded as boot service driver" \
  "driver started" \
  "protocol found" \
  "protocol on driver image handle" \
  "first-contact done"
if [ "$status" -ne 0 ]; then
  echo "QEMU ended with status $status (124: the app did not power off in time)" >&2
  exit 1
fi
