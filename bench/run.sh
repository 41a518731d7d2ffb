#!/usr/bin/env bash
# Runs every benchmark: the micro-benchmark programs built under <build-dir>/bench, then the
# HTTP load scripts of bench/http against <build-dir>/apps/ovx-api/ovx-api (127.0.0.1 only).
#
# Usage: bench/run.sh [build-dir]      (default: build; `make bench` passes its BUILD)
# Environment: ONLY=micro|http to run one half; BENCH_ARGS for every micro-benchmark program
# (e.g. --benchmark_repetitions=3); the load scripts' knobs (ROUNDS, DURATION, ...) pass through. Everything printed is also kept in <build-dir>/bench-results.txt.

set -euo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_DIR="$(cd "$BENCH_DIR/.." && pwd)"
BUILD="${1:-build}"
[[ "$BUILD" = /* ]] || BUILD="$REPO_DIR/$BUILD"
[[ -d "$BUILD" ]] || { echo "error: no build directory $BUILD" >&2; exit 1; }
ONLY="${ONLY:-all}"
RESULTS="$BUILD/bench-results.txt"

run_micro() {
  local program found=0
  for program in "$BUILD"/bench/*/bench_*; do
    [[ -x "$program" && -f "$program" ]] || continue
    found=1
    echo
    echo "== $(basename "$program") =="
    uptime
    # shellcheck disable=SC2086
    "$program" --benchmark_color=false ${BENCH_ARGS:-}
  done
  ((found)) || echo "no micro-benchmark programs under $BUILD/bench (build the bench_* targets)"
}

run_http() {
  local script
  for script in status_vs_nginx auth_path pg_auth_path encrypt_small tls_vs_nginx cipher_1mib \
      heavy_decrypt slow_loris stalled_clients; do
    echo
    "$BENCH_DIR/http/$script.sh" "$BUILD"
  done
}

{
  echo "ovx benchmarks, $(date -u +%FT%TZ), build $BUILD, $(nproc) cores"
  [[ $ONLY == http ]] || run_micro
  [[ $ONLY == micro ]] || run_http
} 2>&1 | tee "$RESULTS"
echo "(kept in $RESULTS)"
