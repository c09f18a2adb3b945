#!/usr/bin/env bash
# Runs every libFuzzer harness of fuzz/ (or the ones named) for SECONDS each
# and prints, per harness, its executions, coverage and findings. Before
# fuzzing, each harness replays its seeds and every input kept in its
# regression folder. Exits non-zero on any finding.
#
#   tools/fuzz.sh [-j N] [--report] [SECONDS] [HARNESS...]
#
# SECONDS defaults to 60. The build runs N jobs and harnesses run side by
# side, N at a time (-j N, or JOBS; FUZZ_JOBS for the harnesses alone;
# default: the number of cores). --report also runs the fault sweep and
# rewrites the generated tables of docs/robustness-report.md.
# A harness is a libFuzzer program (fuzz/<name>.cpp) or, for the Python tools,
# a fuzzer of ours with the same options and final lines (fuzz/<name>.py).
# A harness's findings land in <build>-fuzz/fuzz-findings/<harness>/; keep the
# minimal input of each in fuzz/corpus/<harness>/regression/ once it is fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# shellcheck source=lib/jobs.sh
source "$root/tools/lib/jobs.sh"
usage="usage: tools/fuzz.sh [-j N] [--report] [SECONDS] [HARNESS...]"

take_common_options "$usage" "$@"
report=0
seconds=60
named=()
for arg in ${rest[@]+"${rest[@]}"}; do
  case "$arg" in
    --report) report=1 ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) if ((${#named[@]} == 0)) && [[ "$arg" =~ ^[0-9]+$ ]]; then seconds=$arg; else named+=("$arg"); fi ;;
  esac
done
set -- ${named[@]+"${named[@]}"}

# A name that is no harness is said before anything is built.
for h in "$@"; do
  [ -f "$root/fuzz/$h.cpp" ] || [ -f "$root/fuzz/$h.py" ] || { echo "no harness $h" >&2; echo "$usage" >&2; exit 2; }
done

base=$("$root/tools/setup.sh" | tail -n 1)
build=${base}-fuzz
extra=()
# The report's sweep figures come from the sanitized host suite of this build.
if ((report)); then extra=(-DRL_SANITIZE=ON); fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DRL_FUZZ=ON "${extra[@]}" >/dev/null
cmake --build "$build" ${jobs:+-j "$jobs"} --target fuzzers

harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
  for f in "$root"/fuzz/*_fuzz.cpp "$root"/fuzz/*_fuzz.py; do harnesses+=("$(basename "${f%.*}")"); done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
results=$build/fuzz-results
rm -rf "$results"
mkdir -p "$results"

# One harness: replay what is kept, then fuzz; writes one result line.
run_one() {
  local h=$1 corpus=$root/fuzz/corpus/$1 bin=("$build/fuzzers/$1")
  [ -f "$root/fuzz/$h.py" ] && bin=(python3 "$root/fuzz/$h.py")
  local work=$build/fuzz-work/$h findings=$build/fuzz-findings/$h log=$results/$h.log
  rm -rf "$findings"
  mkdir -p "$work" "$findings" "$corpus/seeds" "$corpus/regression"
  local kept=("$corpus"/seeds/* "$corpus"/regression/*) replayed=0 status=0
  local files=()
  for f in "${kept[@]}"; do [ -f "$f" ] && files+=("$f"); done
  if ((${#files[@]})); then
    "${bin[@]}" -runs=1 "${files[@]}" >"$results/$h.replay.log" 2>&1 || status=1
    replayed=${#files[@]}
  fi
  if ((status == 0)); then
    "${bin[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work" "$corpus/seeds" "$corpus/regression" >"$log" 2>&1 || status=1
  else
    cp "$results/$h.replay.log" "$log"
  fi
  local execs cov ft found
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*' || true)
  found=$(find "$findings" -type f | wc -l)
  if ((status != 0 && found == 0)); then found=1; fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$h" "$seconds" "${execs:-0}" "${cov:-0}" "${ft:-0}" "$replayed" "$found" \
    >"$results/$h.tsv"
}

side_by_side=${FUZZ_JOBS:-${jobs:-$(nproc)}}
for h in "${harnesses[@]}"; do
  [ -x "$build/fuzzers/$h" ] || [ -f "$root/fuzz/$h.py" ] || { echo "no harness $h" >&2; exit 2; }
  while (($(jobs -rp | wc -l) >= side_by_side)); do wait -n || true; done
  run_one "$h" &
done
wait

failed=0
printf '%-24s %8s %12s %8s %8s %9s %9s\n' harness seconds executions coverage features replayed findings
for h in "${harnesses[@]}"; do
  IFS=$'\t' read -r name secs execs cov ft replayed found <"$results/$h.tsv"
  printf '%-24s %8s %12s %8s %8s %9s %9s\n' "$name" "$secs" "$execs" "$cov" "$ft" "$replayed" "$found"
  if ((found != 0)); then
    failed=$((failed + 1))
    echo "  finding: see $results/$h.log and $build/fuzz-findings/$h/" >&2
    grep -m 5 -E 'ERROR|property broken|hostfw:|runtime error' "$results/$h.log" | sed 's/^/    /' >&2 || true
  fi
done

if ((report)); then
  doc=$root/docs/robustness-report.md
  table=$results/table.md
  {
    echo "| Harness | Seconds | Executions | Coverage (edges) | Features | Kept inputs replayed | Findings |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    for h in "${harnesses[@]}"; do
      IFS=$'\t' read -r name secs execs cov ft replayed found <"$results/$h.tsv"
      echo "| \`$name\` | $secs | $execs | $cov | $ft | $replayed | $found |"
    done
    echo
    echo "Run of $(date -u +%Y-%m-%d) on $(nproc) cores, \`tools/fuzz.sh --report $seconds\`."
  } >"$table"
  cmake --build "$build" ${jobs:+-j "$jobs"} --target host_tests
  sweep=$results/sweep.md
  FAULT_SWEEP_REPORT=$sweep "$build/host_tests" --gtest_filter='FaultSweep*' >"$results/sweep.log" 2>&1 ||
    { echo "fault sweep failed: $results/sweep.log" >&2; failed=$((failed + 1)); }
  # Replaces what stands between the begin and end markers of each table.
  splice() {
    awk -v name="$1" -v file="$2" '
      $0 == "<!-- " name ":begin -->" { print; while ((getline line < file) > 0) print line; skip = 1; next }
      $0 == "<!-- " name ":end -->" { skip = 0 }
      !skip { print }' "$doc" >"$doc.new" && mv "$doc.new" "$doc"
  }
  splice fuzz "$table"
  [ -f "$sweep" ] && splice sweep "$sweep"
  echo "report: $doc"
fi

echo "fuzz: $((${#harnesses[@]} - failed)) passed, $failed failed"
((failed == 0))
