#!/usr/bin/env bash
# Every test: the host suite, the host suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the real-firmware runs in QEMU, and a short run
# of every fuzz harness.
#
#   tools/test.sh [-j N] [CTEST OPTION...]
#
# -j N (or JOBS) bounds the builds, the tests run side by side and the fuzz
# harnesses; without it the builds take every core and TEST_JOBS (default:
# the number of cores) the tests. Other options go to ctest (-LE firmware
# skips the QEMU runs, -L firmware runs only them, -R REGEX some).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib/jobs.sh
source "$root/tools/lib/jobs.sh"
usage="usage: tools/test.sh [-j N] [CTEST OPTION...]"
take_common_options "$usage" "$@"
set -- ${rest[@]+"${rest[@]}"}

build=$("$root/tools/setup.sh" | tail -n 1)
cmake --build "$build" ${jobs:+-j "$jobs"}
# Every QEMU run is one busy core: as many side by side as there are cores
# (TEST_JOBS to change it). Each run keeps its own work folder and timeout;
# the image build they share is a fixture ctest runs first.
side_by_side=${jobs:-${TEST_JOBS:-$(nproc)}}
ctest --test-dir "$build" --output-on-failure --timeout 300 -j"$side_by_side" "$@"

sanitized=${build}-sanitize
cmake -S "$root" -B "$sanitized" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DRL_SANITIZE=ON >/dev/null
cmake --build "$sanitized" ${jobs:+-j "$jobs"} --target host_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$sanitized" --output-on-failure --timeout 300 -LE 'firmware|build' -j"$side_by_side"

# Every fuzz harness for a short bounded time, after replaying its kept inputs.
"$root/tools/fuzz.sh" ${jobs:+-j "$jobs"} 15
