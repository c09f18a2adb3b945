#!/usr/bin/env bash
# Builds the whole feature into the Secure Boot firmware image a PC ships
# with, boots it on the virtual machine, presses F11 and shows System Recovery
# starting Microsoft-signed shim and GRUB (e2e/main-job.sh; --install,
# --launcher and --screenshot choose the other runs).
#
#   tools/main-job.sh [-j N] [--install | --launcher | --screenshot]
#
# -j N (or JOBS) bounds the build's jobs (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/jobs.sh
source "$root/tools/lib/jobs.sh"
usage="usage: tools/main-job.sh [-j N] [--install | --launcher | --screenshot]"
take_common_options "$usage" "$@"
passed=()
for arg in ${rest[@]+"${rest[@]}"}; do
  case "$arg" in
    --install | --launcher | --screenshot) passed+=("$arg") ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
build=$("$root/tools/setup.sh" | tail -n 1)
cmake --build "$build" ${jobs:+-j "$jobs"}
exec "$root/e2e/main-job.sh" ${passed[@]+"${passed[@]}"} "$build"
