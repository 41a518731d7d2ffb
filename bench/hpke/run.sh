#!/usr/bin/env bash
# X-Wing and the separate ML-KEM-768 + X25519 on both ML-KEM paths in one run: the minimum and
# median CPU time of every benchmark, and X-Wing against separate, per path (target <= 1.15);
# the expanded X-Wing key against the separate ones both from the seed and expanded too; and
# OpenSSL's X25519 against libsodium's; X25519's base-point multiple by way of the Edwards form
# against libsodium's ladder.
#
# Usage: bench/hpke/run.sh [build-dir] [repetitions]     (defaults: build, 15)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
ratios=()
for path in 0 1; do
  ratios+=("BM_XWingEncapsulate/$path:BM_SeparateEncapsulate/$path"
           "BM_XWingDecapsulate/$path:BM_SeparateDecapsulate/$path"
           "BM_XWingDecapsulateExpanded/$path:BM_SeparateDecapsulate/$path"
           "BM_XWingDecapsulateExpanded/$path:BM_SeparateDecapsulateExpanded/$path")
done
ratios+=("BM_X25519OpenSsl:BM_X25519Libsodium" "BM_X25519BaseEdwards:BM_X25519BaseLadder")
exec python3 "$root/bench/gbench_ratios.py" "$build/bench/hpke/bench_hpke" "${2:-15}" "${ratios[@]}"
