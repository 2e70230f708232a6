#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset: clang with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each for SECONDS
# (default 30), two at a time, each from its committed seeds in
# fuzz/corpus/<target>/ plus what earlier runs of this tree found. Prints per
# target: executions, coverage (edges and features), corpus size and
# findings (crash, leak, timeout or out-of-memory inputs, kept under
# build/fuzz/findings/). Fails when any target has a finding.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   FUZZ_JOBS=N runs N targets at a time (default 2); FUZZ_RUNS=N also ends
#   a target after N executions, whichever comes first; FUZZ_NO_BUILD=1 skips
#   the build.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
jobs=${FUZZ_JOBS:-2}
runs=${FUZZ_RUNS:--1}

if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
fi

# A small quarantine keeps use-after-free detection for recent frees while
# the heap stays small: libFuzzer's leak check scans the whole heap after any
# run that ends with more allocations than it began with, and with the
# default 256 MB quarantine those scans took the server's receive path from
# thousands of runs a second to about a hundred.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}

bin=build/fuzz/fuzzers
work=build/fuzz/work
findings=build/fuzz/findings
mkdir -p "$work" "$findings"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi

run_one() {
  local t=$1
  local corpus=$work/$t/corpus
  mkdir -p "$corpus" "$findings/$t"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  local start=$SECONDS
  # -timeout: one input taking 10 s is a finding; -rss_limit_mb: so is
  # growing past 2 GB. The seeds directory is read too but never written.
  "$bin/$t" -max_total_time="$seconds" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$t/" "$corpus" fuzz/corpus/"$t" >"$work/$t/log" 2>&1 || true
  echo $((SECONDS - start)) >"$work/$t/seconds"
}

running=0
for t in "${targets[@]}"; do
  [ -x "$bin/$t" ] || { echo "fuzz: no target $t (build it first)" >&2; exit 2; }
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-26s %8s %12s %9s %6s %7s %7s %s\n' target seconds executions exec/s cov ft corpus findings
for t in "${targets[@]}"; do
  log=$work/$t/log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
  found=$(find "$findings/$t" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
            -o -name 'oom-*' \) | wc -l)
  # A run that died without leaving an input (a broken build, a crash at
  # start-up) is a finding too.
  if [ -z "$execs" ] && [ "$found" -eq 0 ]; then
    found=1
  fi
  printf '%-26s %8s %12s %9s %6s %7s %7s %s\n' "$t" "$(cat "$work/$t/seconds" 2>/dev/null || echo ?)" "${execs:-?}" "${rate:-?}" \
    "${cov:-?}" "${ft:-?}" "${corp:-?}" "$found"
  if [ "$found" -ne 0 ]; then
    status=1
    echo "  log: $log" >&2
    grep -E 'ERROR|property broken|SUMMARY' "$log" | head -5 | sed 's/^/  /' >&2 || true
  fi
done
exit "$status"
