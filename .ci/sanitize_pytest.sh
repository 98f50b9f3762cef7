#!/usr/bin/env bash
# The whole pytest suite against an extension built with AddressSanitizer + UndefinedBehaviorSanitizer,
# with leak checking at exit. The sanitizer runtime is preloaded into the interpreter (the python
# executable itself, not a launcher script); objects the interpreter keeps at exit are suppressed
# by .ci/lsan-python.supp, allocations of the core and the binding are not. Slower than the plain
# run (about three times), so CI runs the replay drivers (.ci/sanitize.sh) and this is run by hand:
#
#   .ci/sanitize_pytest.sh [BUILD_DIR] [pytest arguments...]     (default build/asan-pytest)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan-pytest}
shift || true

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCLIP_SANITIZE=ON \
      -DCLIP_BUILD_PYTHON=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"

python_exe=$(python -c 'import sys; print(sys.executable)')
runtime=$(${CXX:-g++} -print-file-name=libasan.so)
[ -f "$runtime" ] || { echo "no ASan runtime found for ${CXX:-g++}" >&2; exit 2; }
# the C++ runtime is preloaded with it: the interpreter does not link it, and ASan's exception
# interceptor must find it when the runtime starts
export LD_PRELOAD="$runtime $(${CXX:-g++} -print-file-name=libstdc++.so.6)"
# reports go to files as well (pytest captures the standard error of the tests): build/.../asan.PID
mkdir -p "$build/asan-logs"
rm -f "$build"/asan-logs/asan.*
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=23:check_initialization_order=1:log_path=$PWD/$build/asan-logs/asan
export LSAN_OPTIONS=suppressions=$PWD/.ci/lsan-python.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export PYTHONPATH=$PWD/$build/python${PYTHONPATH:+:$PYTHONPATH}
status=0
"$python_exe" -m pytest -q -p no:cacheprovider "$@" || status=$?
if compgen -G "$build/asan-logs/asan.*" >/dev/null; then
  echo "sanitizer reports:" >&2
  cat "$build"/asan-logs/asan.* >&2
  [ "$status" -ne 0 ] || status=23
fi
exit $status
