#!/usr/bin/env bash
# CI hook: the core and the fuzz targets built with AddressSanitizer + UndefinedBehaviorSanitizer
# (warnings as errors), then every regression input in fuzz/crashers/ and the committed seed set
# fuzz/seeds/ replayed through the targets without libFuzzer, and the C interface's test programs
# (tests/capi: the error table, the details, composites, exports and writer edits, and the
# caller-buffer reads against the allocating ones) run over the demo document. Fails on any
# sanitizer report, leak, or crash. Needs only the compiler the core already needs (g++ by
# default; CXX=clang++ works too, the targets are then still replay drivers).
#
#   .ci/sanitize.sh [BUILD_DIR]        (default build/ci-sanitize)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci-sanitize}

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
      -DCLIP_SANITIZE=ON -DCLIP_WERROR=ON -DCLIP_FUZZ=ON -DCLIP_FUZZ_REPLAY_ONLY=ON \
      -DCLIP_BUILD_PYTHON=OFF -DCLIP_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TMPDIR=${TMPDIR:-/tmp}

# folders that exist (an empty crashers/ folder is fine)
docs=() formats=()
for d in fuzz/crashers/doc fuzz/seeds/doc; do [ -d "$d" ] && docs+=("$d"); done
for d in fuzz/crashers/format fuzz/seeds/format; do [ -d "$d" ] && formats+=("$d"); done

status=0
run() {
  echo "== $*"
  "$@" || { echo "FAILED: $*" >&2; status=1; }
}
if [ "${#docs[@]}" -gt 0 ]; then
  for t in fuzz_load fuzz_writer fuzz_validate fuzz_capi fuzz_open fuzz_composite fuzz_export; do
    run "$build/fuzz/$t" -v "${docs[@]}"
  done
fi
if [ "${#formats[@]}" -gt 0 ]; then
  run "$build/fuzz/fuzz_format" -v "${formats[@]}"
fi
scratch=$(mktemp -d)
run "$build/tests/capi/capi_errors" demo/demo.clip "$scratch" >/dev/null
run "$build/tests/capi/capi_dump" demo/demo.clip "$scratch"
run "$build/tests/capi/capi_into" demo/demo.clip 1 >/dev/null
run "$build/tests/capi/capi_into" demo/demo.clip 2 >/dev/null
rm -rf "$scratch"
exit $status
