#!/usr/bin/env bash
# Every test: the host suite, the host suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the real-firmware runs in QEMU, and a short run
# of every fuzz harness.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$("$root/tools/setup.sh" | tail -n 1)
cmake --build "$build"
# Every QEMU run is one busy core: as many side by side as there are cores
# (TEST_JOBS to change it). Each run keeps its own work folder and timeout;
# the image build they share is a fixture ctest runs first.
jobs=${TEST_JOBS:-$(nproc)}
ctest --test-dir "$build" --output-on-failure --timeout 300 -j"$jobs" "$@"

sanitized=${build}-sanitize
cmake -S "$root" -B "$sanitized" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DRL_SANITIZE=ON >/dev/null
cmake --build "$sanitized" --target host_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$sanitized" --output-on-failure --timeout 300 -LE 'firmware|build' -j"$jobs"

# Every fuzz harness for a short bounded time, after replaying its kept inputs.
"$root/tools/fuzz.sh" 15
