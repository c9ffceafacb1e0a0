#!/usr/bin/env bash
# Each input of the whole-program corpus writes the same replay lines run on
# its own as in one process with the whole directory, as
# scripts/replay-corpus.sh runs it: a difference is state that one input's run
# leaves to the next.  Usage: replay_alone_and_batch.sh FUZZER CORPUS WORK
set -euo pipefail
fuzzer=$1 corpus=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
# The same flags as scripts/replay-corpus.sh: without -detect_leaks=0,
# libFuzzer runs an input a second time when it ends holding more blocks
# than it began with (a first setenv of a name, say), and that run writes
# its line again.
WHOLE_PROGRAM_REPLAY="$work/batch.jsonl" "$fuzzer" -runs=0 -detect_leaks=0 "$corpus" \
  >"$work/batch.log" 2>&1
inputs=0
for input in "$corpus"/*; do
  WHOLE_PROGRAM_REPLAY="$work/alone.jsonl" "$fuzzer" -detect_leaks=0 "$input" \
    >"$work/alone.log" 2>&1
  inputs=$((inputs + 1))
done
touch "$work/batch.jsonl" "$work/alone.jsonl"
# libFuzzer runs a directory smallest input first, so only the order may differ.
sort "$work/batch.jsonl" >"$work/batch.sorted"
sort "$work/alone.jsonl" >"$work/alone.sorted"
if ! cmp -s "$work/batch.sorted" "$work/alone.sorted"; then
  echo "replay lines differ between the batch (<) and the inputs one by one (>):"
  diff "$work/batch.sorted" "$work/alone.sorted" | cut -c1-300 || true
  exit 1
fi
echo "$inputs inputs, $(wc -l <"$work/batch.jsonl") replay lines, the same alone and in a batch"
