#!/usr/bin/env bash
# Writes tests/fuzz/whole_program_fuzzer-replay.jsonl again: the dry runs of
# the whole-program fuzz corpus that the other build can replay
# (tests/e2e/test_replay.py), as the native build answered them. Run it after
# the corpus changes.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target whole_program_fuzzer >/dev/null
out=tests/fuzz/whole_program_fuzzer-replay.jsonl
rm -f "$out.new"
# -detect_leaks=0: each input once, as tests/fuzz/replay_alone_and_batch.sh
# checks it; libFuzzer's second run of an input for its leak check would
# write that input's line again.
WHOLE_PROGRAM_REPLAY="$PWD/$out.new" build/fuzz/whole_program_fuzzer -runs=0 -detect_leaks=0 \
  tests/fuzz/whole_program_fuzzer >/dev/null 2>&1
mv "$out.new" "$out"
wc -l "$out"
