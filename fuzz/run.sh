#!/usr/bin/env bash
# Runs every fuzz target (or those named) for a given time each, in the sanitizer build:
#   fuzz/run.sh [build-dir] [seconds] [target...]      e.g. fuzz/run.sh build-san 600 request_path
# A target's tokens in fuzz/<target>.dict, when present, are given to it.
# What a run finds goes to <build-dir>/fuzz/found/<target> (inputs that reached new code) and
# <build-dir>/fuzz/artifacts/<target>/ (crashes, with the input that caused them).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-san}"
seconds="${2:-600}"
shift $(( $# > 2 ? 2 : $# ))
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVX_SANITIZE=ON
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
cmake --build "$build" --target "${targets[@]/#/fuzz_}"
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/fuzz/found/$t" "$build/fuzz/artifacts/$t"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  echo "== fuzz_$t for ${seconds}s"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz/artifacts/$t/" "${dict[@]}" \
      "$build/fuzz/found/$t" "fuzz/corpus/$t" || status=1
done
exit $status
