#!/usr/bin/env bash
# Line and branch coverage of the core reached by the fuzz corpora: replays build/fuzz/live/TARGET
# (or the folders given) through a coverage-instrumented replay build and prints llvm-cov's
# summary for the core's sources.
#
#   cmake -S . -B build/fuzz/cov -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
#     -DCMAKE_BUILD_TYPE=Release -DCLIP_FUZZ=ON -DCLIP_FUZZ_REPLAY_ONLY=ON \
#     -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
#     -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" && cmake --build build/fuzz/cov
#   fuzz/coverage.sh TARGET [folders...]
#
# TARGET: load, writer, validate, format, capi, open, composite, export, a quoted list of them, or
# all. SOURCES (optional, space-separated files or folders of the core, such as
# SOURCES="src/export src/imaging/composite.cpp") limits the summary to those sources.
set -euo pipefail
cd "$(dirname "$0")/.."
cov=build/fuzz/cov
export TMPDIR=${TMPDIR:-/dev/shm}
targets=$1
shift
[ "$targets" = all ] && targets="load writer validate format capi open composite export"
objects=()
rm -rf "$cov/profiles" && mkdir -p "$cov/profiles"
for t in $targets; do
  dirs=("$@")
  [ "${#dirs[@]}" -eq 0 ] && dirs=(build/fuzz/live/"$t")
  LLVM_PROFILE_FILE="$cov/profiles/$t-%p.profraw" "$cov/fuzz/fuzz_$t" "${dirs[@]}" >/dev/null
  objects+=(-object "$cov/fuzz/fuzz_$t")
done
llvm-profdata merge -sparse "$cov"/profiles/*.profraw -o "$cov/merged.profdata"
sources=()
for s in ${SOURCES:-}; do
  if [ -d "$s" ]; then sources+=("$PWD/$s"/*.cpp); else sources+=("$PWD/$s"); fi
done
# the targets and the replay driver are left out by file name (the checkout's own path may hold
# a folder named fuzz)
llvm-cov report "${objects[@]:1}" -instr-profile="$cov/merged.profdata" \
  -ignore-filename-regex='(^/usr/|/fuzz/(fuzz_[a-z]+|replay_main)\.cpp$)' "${sources[@]}"
