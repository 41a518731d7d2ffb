#!/usr/bin/env bash
# X-Wing and the separate ML-KEM-768 + X25519 on both ML-KEM paths in one run, rounds
# interleaved at random on a shared and noisy machine: prints the minimum and the median CPU
# time of every benchmark, and the ratios the targets are stated in (X-Wing against separate,
# per path; target <= 1.15).
#
# Usage: bench/hpke/run.sh [build-dir] [repetitions]     (defaults: build, 15)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
reps="${2:-15}"
json="$(mktemp)"
trap 'rm -f "$json"' EXIT

"$build/bench/hpke/bench_hpke" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.05 \
  --benchmark_out="$json" --benchmark_out_format=json >/dev/null

python3 - "$json" <<'PY'
import json, statistics, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration" or "error_occurred" in b:
        continue
    runs.setdefault(b["run_name"], []).append(b["cpu_time"] / 1000.0)  # ns -> us
print(f"{'benchmark':30} {'min us':>9} {'median us':>10}")
for name, t in runs.items():
    print(f"{name:30} {min(t):9.3f} {statistics.median(t):10.3f}")
def ratio(a, b):
    if a in runs and b in runs:
        print(f"{a} / {b}: min {min(runs[a]) / min(runs[b]):.2f}, "
              f"median {statistics.median(runs[a]) / statistics.median(runs[b]):.2f}")
for path in ("0", "1"):
    ratio(f"BM_XWingEncapsulate/{path}", f"BM_SeparateEncapsulate/{path}")
    ratio(f"BM_XWingDecapsulate/{path}", f"BM_SeparateDecapsulate/{path}")
    ratio(f"BM_XWingDecapsulateExpanded/{path}", f"BM_SeparateDecapsulate/{path}")
PY
