#!/usr/bin/env bash
# The bench: what one recovery launch costs. Builds the release firmware image
# and the bench programs, then measures
#   - the size of RecoveryLaunch.efi and of each section,
#   - firmware calls per launch on simulated platforms of growing size, by
#     service, and pool per launch and over 1,000 launches (bench/host_bench),
#   - instructions of the driver's own code per launch (callgrind, twice),
#   - on the stock virtual-machine firmware in QEMU, the time from the
#     LaunchRecovery call to the recovery loader's entry, step by step, next
#     to a bare LoadImage + StartImage of the same file (bench/firmware/),
# prints the tables and writes them into docs/performance.md between its
# "bench:begin" and "bench:end" marks.
# Usage: tools/bench.sh [-j N] [--print-only]
# Not part of tools/test.sh: the budgets it reports are checked there by
# tests/budget_test.cpp. BENCH_BUILD_DIR names the build directory
# (default build-bench/); -j N (or JOBS) bounds the build's jobs. The
# measurements themselves run one at a time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/jobs.sh
source "$root/tools/lib/jobs.sh"
usage="usage: tools/bench.sh [-j N] [--print-only]"
take_common_options "$usage" "$@"
write=yes
for arg in ${rest[@]+"${rest[@]}"}; do
  case "$arg" in
    --print-only) write=no ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
build=${BENCH_BUILD_DIR:-$root/build-bench}
budget_bytes=$((48 * 1024))
launches=10

# What the build needs (tools/setup.sh), and valgrind for the instruction count.
BUILD_DIR=$build "$root/tools/setup.sh" >/dev/null
for p in valgrind python3; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "$p"
  fi
done
# Valgrind 3.19 reads DWARF 4, not clang's default DWARF 5. The host library
# narrates for the tests' sake; the bench takes the narration out of it
# (flags follow the defines on the compile line), so the instructions counted
# are those of the code a release image holds. The host_tests of this folder
# do not link without it; the bench builds none.
cmake -S "$root" -B "$build" "-DCMAKE_CXX_FLAGS=-gdwarf-4 -URL_DEBUG_LOG" >/dev/null
cmake --build "$build" ${jobs:+-j "$jobs"} --target RecoveryLaunch E2ePlatform BenchLauncher BenchLoader BenchLoaderLarge host_bench >&2

# grep reads the whole listing: under pipefail, an nm cut short by grep -q
# would make a match read as none.
if nm -C "$build/bench/host_bench" | grep ' DebugLineBegin(' >/dev/null; then
  echo "bench: $build/bench/host_bench narrates; its instruction count would not be the release code's" >&2
  exit 1
fi

tables=$(mktemp)
trap 'rm -f "$tables" "$tables".*' EXIT

instructions() {
  local out=$tables.callgrind.$1
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='LaunchRecovery()' \
    "$build/bench/host_bench" launches $launches >/dev/null 2>&1
  local total
  total=$(python3 "$root/bench/driver_instructions.py" "$out" | awk '/^total/ { print $2 }')
  echo $((total / launches))
}

echo "measuring on the simulated platform ..." >&2
host=$("$build/bench/host_bench" tables)
first=$(instructions 1)
second=$(instructions 2)
echo "measuring on the stock firmware in QEMU (two runs) ..." >&2
small=$("$root/bench/firmware_bench.sh" "$build" small)
large=$("$root/bench/firmware_bench.sh" "$build" large)

{
  echo "<!-- bench:begin (written by tools/bench.sh on $(date -u +%Y-%m-%d); do not edit by hand) -->"
  echo
  echo "### Real firmware: one launch, step by step"
  echo
  echo "Debian's OVMF in QEMU (TCG software emulation, \`-m 512\`), one GPT disk: an ESP with the bench"
  echo "launcher, the test platform and RecoveryLaunch.efi, and a data partition holding both loader files."
  echo "Nine launches in one run; each is followed by a bare LoadImage + StartImage of the recovery loader"
  echo "from the same volume. Times are timestamp-counter ticks converted with the counter's rate measured"
  echo "against the firmware's Stall."
  echo
  python3 "$root/bench/firmware_table.py" "2 KiB recovery loader=$small" \
    "1.5 MiB recovery loader (the size of a Windows Boot Manager)=$large"
  echo
  echo "### Size of RecoveryLaunch.efi (release build)"
  echo
  python3 "$root/bench/image_size.py" "$build/efi/RecoveryLaunch.efi" $budget_bytes
  echo
  echo "### Instructions of the driver's own code per launch"
  echo
  echo "callgrind on the host build (\`host_bench launches $launches\` on the reference platform, counting"
  echo "only inside LaunchRecovery and only functions defined in the driver's directories; the simulated"
  echo "firmware is left out; built without the narration, as the release image is), divided by $launches:"
  echo
  echo "| run | instructions per launch |"
  echo "|---|---:|"
  echo "| 1 | $first |"
  echo "| 2 | $second |"
  echo
  echo "$host"
  echo
  echo "<!-- bench:end -->"
} >"$tables"

cat "$tables"
if [ "$first" != "$second" ]; then
  echo "warning: the instruction count differs between two runs ($first, $second)" >&2
fi
if [ "$write" = yes ]; then
  doc=$root/docs/performance.md
  python3 - "$doc" "$tables" <<'EOF'
import sys
doc, tables = sys.argv[1], sys.argv[2]
text = open(doc, encoding="utf-8").read()
new = open(tables, encoding="utf-8").read().rstrip("\n")
begin = text.index("<!-- bench:begin")
end = text.index("<!-- bench:end -->") + len("<!-- bench:end -->")
open(doc, "w", encoding="utf-8").write(text[:begin] + new + text[end:])
EOF
  echo "written into $doc" >&2
fi
