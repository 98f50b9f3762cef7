#!/usr/bin/env bash
# Replay a fuzz target's grown corpus (build/fuzz/live/TARGET) once, with ASan's default
# options and leak checking on: what fuzz/run_fuzz.sh relaxes for speed is checked here.
#
#   fuzz/replay_corpus.sh TARGET [more corpus folders...]
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
shift
bin=build/fuzz/fuzz/fuzz_$target
export TMPDIR=${TMPDIR:-/dev/shm}
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exec "$bin" -runs=0 -rss_limit_mb=2048 -timeout=120 -detect_leaks=1 build/fuzz/live/"$target" "$@"
