#!/usr/bin/env bash
# 1 MiB of data through POST /encrypt and POST /decrypt (layer "qutrit") over HTTP on one
# connection, against three bare AES-256-GCM passes over 1 MiB (bench_api's BareGcmEncrypt3 and
# BareGcmDecrypt3) in the same run, alternating: the whole path a client pays for (socket, JSON,
# Base64 both ways, key lookup and count, the passes) as a multiple of the passes alone.
# Reports per-request wall time (1 / rate on one connection), server CPU per request, and both
# as ratios to the bare passes. Target: <= 2.5x (goal 2x).
#
# nginx joins every round as the floor: it reads the same request body and answers a static
# file holding the same answer (html/<route> under its prefix), so its time is what moving the
# bytes costs on this machine with this client, with no JSON, Base64 or cipher work at all.
#
# With a second build directory, that build's server joins every round too (the order of the
# peers flips each round), for a before/after comparison under the same load.
#
# Usage: bench/http/cipher_1mib.sh [build-dir] [earlier-build-dir]   (default build-dir: build)
# Environment: ROUNDS (3), DURATION (5s).

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool wrk
need_tool curl
[[ -x ${NGINX:-/usr/sbin/nginx} ]] || die "nginx not found (scripts/setup.sh installs it)"
BUILD="${1:-build}"
[[ "$BUILD" = /* ]] || BUILD="$REPO_DIR/$BUILD"
BARE="$BUILD/bench/api/bench_api"
[[ -x $BARE ]] || die "no bench_api at $BARE (build the bench_api target first)"
THREADS=1

MASTER_KEY="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
declare -A URL PID KEY
peers=(now)
start_peer() {
  local name="$1" bin="$2"
  start_ovx "$bin" "$MASTER_KEY" "$name"
  URL[$name]="$OVX_URL" PID[$name]="$OVX_PID"
  KEY[$name]="$(issue_key "$MASTER_KEY" enterprise)"
}
start_peer now "$(ovx_binary "$BUILD")"
if [[ -n ${2:-} ]]; then
  EARLIER="$2"
  [[ "$EARLIER" = /* ]] || EARLIER="$REPO_DIR/$EARLIER"
  start_peer earlier "$(ovx_binary "$EARLIER")"
  peers+=(earlier)
fi
OVX_URL="${URL[now]}" OVX_BENCH_KEY="${KEY[now]}"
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

start_nginx
mkdir -p "$WORK_DIR/nginx/html"
# nginx's workers run as another user: they may pass through the private work directory.
chmod 711 "$WORK_DIR" "$WORK_DIR/nginx"
cp "$WORK_DIR/answer.json" "$WORK_DIR/nginx/html/encrypt"
curl -s --max-time 10 -o "$WORK_DIR/nginx/html/decrypt" -X POST -H "x-api-key: $OVX_BENCH_KEY" \
  -H 'content-type: application/json' --data-binary "@$WORK_DIR/decrypt.json" "$OVX_URL/decrypt"
URL[nginx]="$NGINX_URL" PID[nginx]="$NGINX_PID" KEY[nginx]=unused
peers+=(nginx)

# Median real and CPU time (ms) of one bare benchmark (the program prints its own table).
bare_ms() {
  "$BARE" --benchmark_filter="^$1/" --benchmark_min_time=1 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_color=false 2>/dev/null |
    awk -v name="$1" '$1 ~ "^" name "/[0-9]+_median$" { print $2, $4 }'
}

echo "== 1 MiB qutrit over HTTP (wrk -t1 -c1 -d$DURATION) vs three bare AES-256-GCM passes, $ROUNDS rounds =="
[[ -z ${EARLIER:-} ]] || echo "now: $BUILD, earlier: $EARLIER"
echo "before: $(machine_load)"
# One wrk run of path against peer name; prints "wall_ms cpu_ms p50 p99".
measure() {
  local name="$1" path="$2" ticks_before rps p50 p99 total bad cpu_us
  ticks_before="$(cpu_ticks "${PID[$name]}")"
  read -r rps p50 p99 total bad < <(OVX_BENCH_KEY="${KEY[$name]}" OVX_BENCH_PATH="/$path" \
    OVX_BENCH_BODY="$WORK_DIR/$path.json" \
    run_wrk 1 "$DURATION" "${URL[$name]}/$path" -s "$BENCH_HTTP_DIR/cipher_1mib.lua")
  ((bad == 0)) || echo "warning: $bad of $total answers were not 2xx" >&2
  cpu_us="$(cpu_us_per_request $(($(cpu_ticks "${PID[$name]}") - ticks_before)) "$total")"
  awk -v r="$rps" -v u="$cpu_us" -v a="$p50" -v b="$p99" 'BEGIN { printf "%.3f %.3f %s %s\n", 1000 / r, u / 1000, a, b }'
}
for name in "${peers[@]}"; do
  for path in encrypt decrypt; do
    OVX_BENCH_KEY="${KEY[$name]}" OVX_BENCH_PATH="/$path" OVX_BENCH_BODY="$WORK_DIR/$path.json" \
      run_wrk 1 "$WARMUP" "${URL[$name]}/$path" -s "$BENCH_HTTP_DIR/cipher_1mib.lua" >/dev/null
  done
done

declare -A WALL CPU BARE_WALL BARE_CPU WALL_RATIO CPU_RATIO OVER_FLOOR
for round in $(seq 1 "$ROUNDS"); do
  order=("${peers[@]}")
  if ((round % 2 == 0)); then mapfile -t order < <(printf '%s\n' "${peers[@]}" | tac); fi
  for path in encrypt decrypt; do
    name=Encrypt
    [[ $path == decrypt ]] && name=Decrypt
    read -r bare_real bare_cpu < <(bare_ms "BareGcm${name}3")
    BARE_WALL[$path]+="$bare_real " BARE_CPU[$path]+="$bare_cpu "
    for peer in "${order[@]}"; do
      read -r wall_ms cpu_ms p50 p99 < <(measure "$peer" "$path")
      WALL[$peer.$path]+="$wall_ms " CPU[$peer.$path]+="$cpu_ms "
      WALL_RATIO[$peer.$path]+="$(ratio "$wall_ms" "$bare_real") "
      CPU_RATIO[$peer.$path]+="$(ratio "$cpu_ms" "$bare_cpu") "
      printf 'round %d  %-7s /%-7s HTTP %7s ms/req (p50 %s ms, p99 %s ms)  server CPU %7s ms/req   bare 3 passes %.3f ms (CPU %.3f)  wall %sx  CPU %sx\n' \
        "$round" "$peer" "$path" "$wall_ms" "$p50" "$p99" "$cpu_ms" "$bare_real" "$bare_cpu" \
        "$(ratio "$wall_ms" "$bare_real")" "$(ratio "$cpu_ms" "$bare_cpu")"
    done
    floor="$(echo "${WALL[nginx.$path]}" | awk '{print $NF}')"
    for peer in "${peers[@]}"; do
      [[ $peer == nginx ]] || OVER_FLOOR[$peer.$path]+="$(awk -v w="$(echo "${WALL[$peer.$path]}" | awk '{print $NF}')" -v f="$floor" 'BEGIN { printf "%.3f", w - f }') "
    done
  done
done
echo "after: $(machine_load)"
echo "-- medians --"
for path in encrypt decrypt; do
  # shellcheck disable=SC2086
  bw="$(median ${BARE_WALL[$path]})" bc="$(median ${BARE_CPU[$path]})"
  for peer in "${peers[@]}"; do
    # shellcheck disable=SC2086
    w="$(median ${WALL[$peer.$path]})" c="$(median ${CPU[$peer.$path]})"
    # The bare passes' own time moves with the machine's state from round to round: each
    # round's ratio pairs figures taken minutes apart at most, so its median is shown too.
    # shellcheck disable=SC2086
    printf '%-7s /%-7s HTTP %s ms/req, server CPU %s ms/req; bare %s ms (CPU %s ms); wall %sx, CPU %sx; median of the rounds'"'"' ratios: wall %sx, CPU %sx\n' \
      "$peer" "$path" "$w" "$c" "$bw" "$bc" "$(ratio "$w" "$bw")" "$(ratio "$c" "$bc")" \
      "$(median ${WALL_RATIO[$peer.$path]})" "$(median ${CPU_RATIO[$peer.$path]})"
  done
  for peer in "${peers[@]}"; do
    # shellcheck disable=SC2086
    [[ $peer == nginx ]] || printf '%-7s /%-7s wall above the floor (nginx moving the same bytes), median of rounds: %s ms\n' \
      "$peer" "$path" "$(median ${OVER_FLOOR[$peer.$path]})"
  done
done
echo "(target: <= 2.5x the bare passes, goal 2x)"
