#!/usr/bin/env bash
# 1 MiB of data through POST /encrypt and POST /decrypt (layer "qutrit") over HTTP on one
# connection, against three bare AES-256-GCM passes over 1 MiB (bench_api's BareGcmEncrypt3 and
# BareGcmDecrypt3) in the same run, alternating: the whole path a client pays for (socket, JSON,
# Base64 both ways, key lookup and count, the passes) as a multiple of the passes alone.
# Reports per-request wall time (1 / rate on one connection), server CPU per request, and both
# as ratios to the bare passes. Target: <= 2.5x (goal 2x).
#
# Usage: bench/http/cipher_1mib.sh [build-dir]     (default build-dir: build)
# Environment: ROUNDS (3), DURATION (5s).

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool wrk
need_tool curl
BUILD="${1:-build}"
[[ "$BUILD" = /* ]] || BUILD="$REPO_DIR/$BUILD"
BIN="$(ovx_binary "$BUILD")"
BARE="$BUILD/bench/api/bench_api"
[[ -x $BARE ]] || die "no bench_api at $BARE (build the bench_api target first)"
THREADS=1

MASTER_KEY="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
start_ovx "$BIN" "$MASTER_KEY"
OVX_BENCH_KEY="$(issue_key "$MASTER_KEY" enterprise)"
export OVX_BENCH_KEY

python3 - "$WORK_DIR/encrypt.json" <<'PY'
import base64, json, os, sys
json.dump({"data": base64.b64encode(os.urandom(1 << 20)).decode(), "layer": "qutrit"}, open(sys.argv[1], "w"))
PY
curl -s --max-time 10 -o "$WORK_DIR/answer.json" -X POST -H "x-api-key: $OVX_BENCH_KEY" \
  -H 'content-type: application/json' --data-binary "@$WORK_DIR/encrypt.json" "$OVX_URL/encrypt"
python3 - "$WORK_DIR/answer.json" "$WORK_DIR/decrypt.json" <<'PY' || die "POST /encrypt did not answer a ciphertext"
import json, sys
a = json.load(open(sys.argv[1]))
json.dump({"data": a["ciphertext"], "key": a["key"], "nonce": a["nonce"]}, open(sys.argv[2], "w"))
PY

# Median real and CPU time (ms) of one bare benchmark (the program prints its own table).
bare_ms() {
  "$BARE" --benchmark_filter="^$1/" --benchmark_min_time=1 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_color=false 2>/dev/null |
    awk -v name="$1" '$1 ~ "^" name "/[0-9]+_median$" { print $2, $4 }'
}

echo "== 1 MiB qutrit over HTTP (wrk -t1 -c1 -d$DURATION) vs three bare AES-256-GCM passes, $ROUNDS rounds =="
echo "before: $(machine_load)"
for path in encrypt decrypt; do
  OVX_BENCH_PATH="/$path" OVX_BENCH_BODY="$WORK_DIR/$path.json" \
    run_wrk 1 "$WARMUP" "$OVX_URL/$path" -s "$BENCH_HTTP_DIR/cipher_1mib.lua" >/dev/null
done

declare -A WALL CPU BARE_WALL BARE_CPU
for round in $(seq 1 "$ROUNDS"); do
  for path in encrypt decrypt; do
    ticks_before="$(cpu_ticks "$OVX_PID")"
    read -r rps p50 p99 total bad < <(OVX_BENCH_PATH="/$path" OVX_BENCH_BODY="$WORK_DIR/$path.json" \
      run_wrk 1 "$DURATION" "$OVX_URL/$path" -s "$BENCH_HTTP_DIR/cipher_1mib.lua")
    ((bad == 0)) || echo "warning: $bad of $total answers were not 2xx" >&2
    cpu_us="$(cpu_us_per_request $(($(cpu_ticks "$OVX_PID") - ticks_before)) "$total")"
    wall_ms="$(awk -v r="$rps" 'BEGIN { printf "%.3f", 1000 / r }')"
    cpu_ms="$(awk -v u="$cpu_us" 'BEGIN { printf "%.3f", u / 1000 }')"
    name=Encrypt
    [[ $path == decrypt ]] && name=Decrypt
    read -r bare_real bare_cpu < <(bare_ms "BareGcm${name}3")
    WALL[$path]+="$wall_ms " CPU[$path]+="$cpu_ms "
    BARE_WALL[$path]+="$bare_real " BARE_CPU[$path]+="$bare_cpu "
    printf 'round %d  /%-7s HTTP %7s ms/req (p50 %s ms, p99 %s ms)  server CPU %7s ms/req   bare 3 passes %.3f ms (CPU %.3f)  wall %sx  CPU %sx\n' \
      "$round" "$path" "$wall_ms" "$p50" "$p99" "$cpu_ms" "$bare_real" "$bare_cpu" \
      "$(ratio "$wall_ms" "$bare_real")" "$(ratio "$cpu_ms" "$bare_cpu")"
  done
done
echo "after: $(machine_load)"
echo "-- medians --"
for path in encrypt decrypt; do
  # shellcheck disable=SC2086
  w="$(median ${WALL[$path]})" c="$(median ${CPU[$path]})" bw="$(median ${BARE_WALL[$path]})" bc="$(median ${BARE_CPU[$path]})"
  printf '/%-7s HTTP %s ms/req, server CPU %s ms/req; bare %s ms (CPU %s ms); wall %sx, CPU %sx\n' \
    "$path" "$w" "$c" "$bw" "$bc" "$(ratio "$w" "$bw")" "$(ratio "$c" "$bc")"
done
echo "(target: <= 2.5x the bare passes, goal 2x)"
