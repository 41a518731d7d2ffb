#!/usr/bin/env bash
# Where the decapsulations' time goes, counted rather than timed (counts do not move with the
# load of a shared machine): per operation, the four-way and scalar Keccak permutations and the
# instructions executed, under callgrind with collection on inside the operation only, for
# Decaps_internal and for decapsulation from the seed on both paths.
#
# Usage: bench/mlkem/permutations.sh [build-dir]     (default: build)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

run() {  # benchmark, path, function the operation is
  valgrind --tool=callgrind --callgrind-out-file="$out/$1.$2" "--toggle-collect=$3" \
    "$build/bench/mlkem/bench_mlkem" "--benchmark_filter=^$1/$2\$" --benchmark_min_time=0.2 \
    >/dev/null 2>&1
}
for path in 0 1; do
  run BM_DecapsInternal "$path" 'ovx::mlkem::Decaps_internal*'
  run BM_Decapsulate "$path" 'ovx::mlkem::DecapsFromSeed*'
done

python3 - "$out" <<'PY'
import re, sys, collections
def counts(path, op):
    names, calls, cfn, ir = {}, collections.Counter(), None, 0
    for line in open(path):
        m = re.match(r'(c?fn)=\((\d+)\)(?: (.*))?', line)
        if m:
            if m.group(3): names[m.group(2)] = m.group(3)
            if m.group(1) == 'cfn': cfn = m.group(2)
            continue
        m = re.match(r'calls=(\d+)', line)
        if m and cfn: calls[names.get(cfn, '')] += int(m.group(1))
        m = re.match(r'summary: (\d+)', line)
        if m: ir = int(m.group(1))
    def total(pattern): return sum(c for n, c in calls.items() if pattern in n)
    ops = total(op)
    return total('KeccakF1600x4'), total('keccak_f1600<unsigned long>'), ir, ops
print(f"{'operation':28} {'four-way':>9} {'scalar':>7} {'instructions':>13}")
ir = {}
for path, label in (("0", "portable"), ("1", "avx2")):
    for bm, op in (("BM_DecapsInternal", "Decaps_internal("), ("BM_Decapsulate", "DecapsFromSeed(")):
        x4, x1, total, ops = counts(f"{sys.argv[1]}/{bm}.{path}", op)
        ir[bm, path] = total / ops
        print(f"{bm + '/' + path + ' ' + label:28} {x4 / ops:9.2f} {x1 / ops:7.2f} {total / ops:13.0f}")
for path in ("0", "1"):
    print(f"instructions, BM_Decapsulate/{path} / BM_DecapsInternal/{path}: "
          f"{ir['BM_Decapsulate', path] / ir['BM_DecapsInternal', path]:.2f}")
PY
