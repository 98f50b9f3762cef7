#!/usr/bin/env bash
# CI hook: the core and the thread stress driver (stress/stress_threads.cpp) built with
# ThreadSanitizer, then a short stress run over the seed documents: reader threads making every
# kind of read on one document and on many (from files and from bytes, exports and reloads
# included), writer threads saving at the same time, two worker threads per call. Fails on any
# ThreadSanitizer report or on any result that differs from the same call made serially.
# Needs only the compiler the core already needs (g++ by default; CXX=clang++ works too).
#
#   .ci/tsan.sh [BUILD_DIR] [SECONDS]        (default build/ci-tsan, 20 s)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci-tsan}
seconds=${2:-20}

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
      -DCLIP_TSAN=ON -DCLIP_STRESS=ON -DCLIP_WERROR=ON -DCLIP_BUILD_PYTHON=OFF -DCLIP_INSTALL=OFF >/dev/null
cmake --build "$build" --target stress_threads -j "$(nproc 2>/dev/null || echo 2)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# any report fails the run (exit code 66), with both stacks of a lock-order inversion
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"
"$build/stress/stress_threads" "$seconds" 4 2 "$work" --threads 2 fuzz/seeds/doc/*.clip
