#!/usr/bin/env bash
# Both ML-KEM paths in one run: the minimum and median CPU time per operation of every
# benchmark, AVX2 against portable, decapsulation from the seed against Decaps_internal, and key
# generation against the same from a given seed (the share of drawing the seed).
#
# Usage: bench/mlkem/run.sh [build-dir] [repetitions]     (defaults: build, 15)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
ratios=()
for op in BM_Keygen BM_Encapsulate BM_Decapsulate BM_DecapsulateExpanded BM_DecapsInternal; do
  ratios+=("$op/1:$op/0")
done
for path in 0 1; do
  ratios+=("BM_Decapsulate/$path:BM_DecapsInternal/$path"
           "BM_Keygen/$path:BM_KeygenFromSeed/$path")
done
exec python3 "$root/bench/gbench_ratios.py" "$build/bench/mlkem/bench_mlkem" "${2:-15}" "${ratios[@]}"
