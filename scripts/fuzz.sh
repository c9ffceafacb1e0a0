#!/usr/bin/env bash
# Runs every fuzz target for longer than CI does, side by side, and prints the
# executions and crashes of each.  Usage: scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
out=build/fuzz/long-run
mkdir -p "$out"

targets=(feedback_form_fuzzer product_version_fuzzer registry_fuzzer whole_program_fuzzer)
for t in "${targets[@]}"; do
  mkdir -p "$out/$t/corpus" "$out/$t/crashes"
  build/fuzz/"$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$out/$t/crashes/" \
    "$out/$t/corpus" "tests/fuzz/$t" >"$out/$t/log" 2>&1 &
done
status=0
wait || status=$?

printf '%-24s %14s %8s %8s\n' target executions crashes corpus
for t in "${targets[@]}"; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t/log" | tail -1)
  crashes=$(find "$out/$t/crashes" -type f | wc -l)
  corpus=$(find "$out/$t/corpus" -type f | wc -l)
  printf '%-24s %14s %8s %8s\n' "$t" "${runs:-?}" "$crashes" "$corpus"
  [ "$crashes" -eq 0 ] || status=1
done
exit "$status"
