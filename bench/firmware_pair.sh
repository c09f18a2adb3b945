#!/usr/bin/env bash
# Paired real-firmware bench: a baseline build of RecoveryLaunch.efi and the
# build's own, launched in turns in one start of the stock firmware (the
# baseline first in odd rounds, second in even ones), so both meet the same
# machine load; prints the table of step medians side by side.
# Usage: bench/firmware_pair.sh <build dir> <BASELINE.efi> <small|large> [baseline name] [build name]
# RUNS (default 1) starts the firmware that many times and pools the rounds
# of every run; each run's log is kept as <build dir>/bench-runs/<case>-paired.<n>.log.
# The bench images of <build dir> must be built (tools/bench.sh builds them).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: bench/firmware_pair.sh <build dir> <BASELINE.efi> <small|large> [baseline name] [build name]"
case "${1:-}" in -h|--help) echo "$usage"; exit 0 ;; esac
build=${1:?$usage}
baseline=$(cd "$(dirname "${2:?$usage}")" && pwd)/$(basename "$2")
case_name=${3:?$usage}
case "$case_name" in
  small) label="2 KiB recovery loader" ;;
  large) label="1.5 MiB recovery loader (the size of a Windows Boot Manager)" ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
runs=${RUNS:-1}
logs=()
for ((n = 1; n <= runs; ++n)); do
  log=$("$here/firmware_bench.sh" "$build" "$case_name" "$baseline")
  kept=$(dirname "$(dirname "$log")")/$case_name-paired.$n.log
  cp "$log" "$kept"
  logs+=("$kept")
done
python3 "$here/firmware_pair_table.py" "$label" "${4:-baseline}" "${5:-this build}" "${logs[@]}"
