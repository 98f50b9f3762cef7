#!/usr/bin/env bash
# Run one libFuzzer target over its corpus under ASan + UBSan.
#
#   fuzz/run_fuzz.sh TARGET SECONDS [extra libFuzzer flags...]
#
# TARGET is load, writer, validate, capi, format, open, composite or export. Expects the clang
# build in build/fuzz (cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++
#  -DCMAKE_C_COMPILER=clang -DCLIP_SANITIZE=ON -DCLIP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
# and a seed corpus from tools/make_fuzz_corpus.py in build/fuzz/corpus. The live corpus grows in
# build/fuzz/live/TARGET, findings land in build/fuzz/artifacts/TARGET/, the log in
# build/fuzz/logs/TARGET-<time>.log. One worker: the machine is shared.
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
seconds=$2
shift 2
build=build/fuzz
bin=$build/fuzz/fuzz_$target
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 2; }
case $target in
  format) seeds=$build/corpus/format; max_len=4096 ;;
  *)      seeds=$build/corpus/doc;    max_len=131072 ;;
esac
work=$build/live/$target
artifacts=$build/artifacts/$target
mkdir -p "$work" "$artifacts" "$build/logs"
# seed the live corpus once with the builder fixtures (the samples are too large to mutate fast)
if [ -z "$(ls -A "$work")" ]; then
  for f in "$seeds"/*; do
    case $(basename "$f") in sample-*) ;; *) cp "$f" "$work/" ;; esac
  done
fi
log=$build/logs/$target-$(date +%Y%m%d-%H%M%S).log
export TMPDIR=${TMPDIR:-/dev/shm}
# Cheaper allocations while fuzzing (short malloc stacks, a smaller quarantine, no fill); leaks
# are checked when the grown corpus is replayed with fuzz/replay_corpus.sh, which uses the full
# defaults. Override by exporting ASAN_OPTIONS.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=0:malloc_context_size=5:quarantine_size_mb=32:max_malloc_fill_size=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "log: $log"
exec "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=60 -max_len="$max_len" -detect_leaks=0 \
  -dict=fuzz/clip.dict -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$work" >"$log" 2>&1
