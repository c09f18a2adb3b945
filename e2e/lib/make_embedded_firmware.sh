#!/usr/bin/env bash
# Builds a firmware image of the ovmf package with the driver in its DXE
# volume, for the runs where the firmware's own dispatcher starts the driver.
#
# make_embedded_firmware.sh <kind> <driver .ffs> <driver .efi> <out .fd>
#   stock             OVMF_CODE_4M.fd with the build's firmware file
#   settings-absent   OVMF_CODE_4M.fd with the build's firmware file, its
#                     settings record saying the platform has none of the
#                     driver's settings (stock-ovmf.settings)
#   secure-boot       OVMF_CODE_4M.snakeoil.fd with a firmware file made from
#                     the driver signed with the package's snakeoil test key,
#                     its settings set first (tools/driver-settings) to the
#                     same firmware's: none of the driver's settings
#   unmet-dependency  OVMF_CODE_4M.fd with a firmware file that also waits for
#                     a protocol no firmware installs
#   feature           OVMF_CODE_4M.fd with the whole feature, as embed-driver
#                     puts it by default: the driver, the caller RecoveryStart
#                     and the F11 registration RecoveryHotKey (their .ffs
#                     files beside the driver's)
#   feature-ms        the same in the Secure Boot firmware a PC ships with
#                     (OVMF_CODE_4M.ms.fd): the files unsigned, as a firmware
#                     trusts its own volumes
#                     (both with every setting absent, stock-ovmf.settings)
# The first three put the driver alone (--driver-only).
# The build runs this only when the driver or the tools change, so the
# scenarios reuse the image instead of recompressing the volume each time.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source=firmware.sh
source "$here/firmware.sh"
# shellcheck source=secure_boot.sh
source "$here/secure_boot.sh"

kind=${1:?usage: make_embedded_firmware.sh <kind> <ffs> <efi> <out>}
ffs=$2 efi=$3 out=$4
# A GUID made for this and installed by nothing.
NEVER_INSTALLED_PROTOCOL=5E1F0D7A-29C4-4B0E-8D6B-0E2D1A9C7F31
embed_options=()
work=$out.work
files=(--driver-only --ffs)
rm -rf "$work"
mkdir -p "$work"
case "$kind" in
  stock)
    code=$(_find_ovmf_file OVMF_CODE_4M.fd)
    ;;
  settings-absent)
    code=$(_find_ovmf_file OVMF_CODE_4M.fd)
    embed_options=(--settings "$here/stock-ovmf.settings")
    ;;
  secure-boot)
    code=$(_find_ovmf_file OVMF_CODE_4M.snakeoil.fd)
    # Set, then sign: the signature covers the settings record.
    python3 "$root/tools/driver-settings" --settings "$here/stock-ovmf.settings" "$efi" "$work/RecoveryLaunch.set.efi"
    snakeoil_sign "$work" "$work/RecoveryLaunch.set.efi" "$work/RecoveryLaunch.signed.efi"
    ffs=$work/RecoveryLaunch.signed.ffs
    python3 "$root/tools/make-ffs" --guid "${RECOVERY_LAUNCH_FILE_GUID:?}" --name RecoveryLaunch \
      --version "${RECOVERY_LAUNCH_VERSION:?}" "$work/RecoveryLaunch.signed.efi" "$ffs"
    ;;
  unmet-dependency)
    code=$(_find_ovmf_file OVMF_CODE_4M.fd)
    ffs=$work/RecoveryLaunch.unmet.ffs
    python3 "$root/tools/make-ffs" --guid "${RECOVERY_LAUNCH_FILE_GUID:?}" --name RecoveryLaunch \
      --version "${RECOVERY_LAUNCH_VERSION:?}" --depend "$NEVER_INSTALLED_PROTOCOL" "$efi" "$ffs"
    ;;
  feature | feature-ms)
    code=$(_find_ovmf_file "$([ "$kind" = feature ] && echo OVMF_CODE_4M.fd || echo OVMF_CODE_4M.ms.fd)")
    dir=$(dirname "$ffs")
    files=(--caller "$dir/RecoveryStart.ffs" --hotkey "$dir/RecoveryHotKey.ffs" --ffs)
    # This firmware has none of the driver's settings: at the default numbers
    # the driver would read, and at 527 write, settings of the firmware's own.
    embed_options=(--settings "$here/stock-ovmf.settings")
    ;;
  *)
    echo "unknown kind '$kind'" >&2
    exit 2
    ;;
esac
"$root/tools/embed-driver" "${files[@]}" "$ffs" ${embed_options[@]+"${embed_options[@]}"} "$code" "$out"
rm -rf "$work"
