#!/usr/bin/env bash
# The sanitizer run of CI (make test-sanitize): configures <build-dir> (default build-san) with
# clang and OVX_SANITIZE=ON, builds it, runs every test but valgrind's (ctest -LE valgrind),
# the fuzz targets' seed and short runs included.
#
# Reports go to files as well as to the tests: a server or CLI process started by a test may
# end without the test looking at its exit status, so any report file left afterwards fails
# the run, and is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-san}"
shift $(( $# > 0 ? 1 : 0 ))  # the rest goes to ctest, e.g. -R api
fuzz_seconds="${FUZZ_SECONDS:-15}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DOVX_SANITIZE=ON -DOVX_FUZZ_SECONDS="$fuzz_seconds"
else
  cmake -S . -B "$build" -DOVX_FUZZ_SECONDS="$fuzz_seconds" >/dev/null
fi
cmake --build "$build"

reports="$(cd "$build" && pwd)/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
symbolizer="$(command -v llvm-symbolizer || true)"
export ASAN_OPTIONS="log_path=$reports/asan:log_exe_name=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:log_exe_name=1:print_stacktrace=1:halt_on_error=1"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

status=0
(cd "$build" && ctest --output-on-failure --timeout 600 -LE valgrind "$@") ||
  status=$?

shopt -s nullglob
found=("$reports"/*)
if [ ${#found[@]} -gt 0 ]; then
  echo "Sanitizer reports (${#found[@]} files in $reports):"
  for f in "${found[@]}"; do
    echo "==== $f"
    cat "$f"
  done
  status=1
fi
exit $status
