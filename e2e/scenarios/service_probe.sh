#!/usr/bin/env bash
# The stock firmware's answers to the questions the simulated platform of the
# host tests answers too: the probe app asks, this script holds each answer
# against the one hostfw gives (hostfw/README.md, "How strict it is").
# Usage: service_probe.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../lib/disk.sh
source "$here/../lib/disk.sh"
# shellcheck source=../lib/firmware.sh
source "$here/../lib/firmware.sh"

build=$(cd "${1:?usage: service_probe.sh <build dir>}" && pwd)
app=$build/efi/E2eServiceProbe.efi
[ -f "$app" ] || { echo "missing $app: build the target E2eServiceProbe first" >&2; exit 1; }

run=$build/e2e-runs/service_probe
rm -rf "$run"
mkdir -p "$run/esp/EFI/BOOT"
cp "$app" "$run/esp/EFI/BOOT/BOOTX64.EFI"
# Images LoadImage is asked about: an IA32 application built here, copies of
# the app with another machine or a subsystem that is no UEFI image, and
# copies cut short at several points.
cat >"$run/ia32.cpp" <<'CPP'
extern "C" unsigned int Entry(void *, void *) { return 0; }
CPP
clang++ --target=i686-unknown-windows -ffreestanding -fno-exceptions -O1 -c "$run/ia32.cpp" -o "$run/ia32.o"
lld-link /subsystem:efi_application /entry:Entry /machine:x86 /nodefaultlib /out:"$run/esp/pe32-ia32.efi" \
  "$run/ia32.o" >/dev/null
python3 - "$app" "$run/esp" <<'PY'
import struct, sys
image = bytearray(open(sys.argv[1], 'rb').read())
pe = struct.unpack_from('<I', image, 0x3C)[0]
def save(name, data):
    open(f'{sys.argv[2]}/{name}', 'wb').write(data)
def patched(offset, value):
    copy = bytearray(image)
    struct.pack_into('<H', copy, offset, value)
    return copy
save('machine-i386.efi', patched(pe + 4, 0x014C))
save('machine-arm64.efi', patched(pe + 4, 0xAA64))
save('machine-ebc.efi', patched(pe + 4, 0x0EBC))
save('not-pe.efi', bytes(4096))
save('console.efi', patched(pe + 24 + 68, 3))
headers = struct.unpack_from('<I', image, pe + 24 + 60)[0]
save('cut-dos.efi', image[:0x30])
save('cut-optional.efi', image[:pe + 24 + 40])
save('cut-headers.efi', image[:headers - 16])
save('cut-half.efi', image[:len(image) // 2])
save('cut-last.efi', image[:-1])
PY
build_disk "$run/disk.img" gpt "ef00:32:$run/esp"

status=0
run_firmware "$run" "$run/disk.img" || status=$?
grep -a "probe " "$run/debugcon.log" || true

ok=0x0000000000000000
invalid=0x8000000000000002
protected=0x8000000000000008
unsupported=0x8000000000000003
expect_markers "$run/debugcon.log" \
  "service probe started" \
  "probe odd-BootOrder $invalid" \
  "probe Boot-without-runtime $invalid" \
  "probe Boot-volatile $invalid" \
  "probe Boot-path-past-end $invalid" \
  "probe Boot-description-past-end $invalid" \
  "probe Boot-lower-case-digits $invalid" \
  "probe Boot-valid $ok" \
  "probe Boot-rewrite-other-attributes $invalid" \
  "probe Boot-delete-size0-other-attributes $invalid" \
  "probe Boot-delete-attributes0 $ok" \
  "probe PlatformRecovery-volatile $ok" \
  "probe BootNext-1-byte $invalid" \
  "probe BootNext-volatile $invalid" \
  "probe Timeout-1-byte $invalid" \
  "probe BootCurrent-non-volatile $invalid" \
  "probe unknown-global-name $invalid" \
  "probe SecureBoot-write $protected" \
  "probe vendor-create $ok" \
  "probe vendor-rewrite-other-attributes $invalid" \
  "probe vendor-append-same-attributes $ok" \
  "probe vendor-delete-size0-other-attributes $invalid" \
  "probe vendor-delete-attributes0 $ok" \
  "probe vendor-nv-without-bs $invalid" \
  "probe vendor-32KiB $ok" \
  "probe vendor-64KiB $invalid" \
  "probe walk-long-name 0x8000000000000005" \
  "probe walk-long-name-size-asked 0x00000000000007d2" \
  "probe walk-long-name-again $ok" \
  "probe QueryVariableInfo-nv $ok" \
  "probe QueryVariableInfo-runtime-only $invalid" \
  "probe event-exit-boot-services-type-with-group $invalid" \
  "probe event-address-change-type-with-group $invalid" \
  "probe event-notify-tpl-9 $invalid" \
  "probe event-notify-tpl-high $invalid" \
  "probe event-notify-tpl-application $invalid" \
  "probe event-signal-in-group $ok" \
  "probe pool-residues-mod-16 0x0000000000000100" \
  "probe hii-first-list $ok" \
  "probe hii-same-guid-same-handle $invalid" \
  "probe image-valid $ok" \
  "probe image-device-handle-is-the-volume $ok" \
  "probe image-file-path-is-the-rest $ok" \
  "probe image-pe32-ia32 $ok" \
  "probe image-machine-i386-in-pe32plus $ok" \
  "probe image-machine-arm64 $unsupported" \
  "probe image-machine-ebc $ok" \
  "probe image-not-pe $unsupported" \
  "probe image-console-subsystem $unsupported" \
  "probe image-cut-in-dos-header $unsupported" \
  "probe image-cut-in-optional-header $unsupported" \
  "probe image-cut-before-sections $unsupported" \
  "probe image-cut-in-half $unsupported" \
  "probe image-cut-last-byte $unsupported" \
  "service probe done"
if [ "$status" -ne 0 ]; then
  echo "QEMU ended with status $status (124: the app did not power off in time)" >&2
  exit 1
fi
