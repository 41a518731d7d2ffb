#!/usr/bin/env bash
# POST /encrypt with 64 bytes of data, layer "qutrit", under an enterprise key: the whole
# protected path (key lookup and count, JSON body, three passes, JSON answer) at small size.
#
# Usage: bench/http/encrypt_small.sh [build-dir]     (default build-dir: build)
# Environment: ROUNDS (3), DURATION (5s), THREADS (2), CONNS (64).

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool wrk
need_tool curl
CONNS="${CONNS:-64}"
BIN="$(ovx_binary "${1:-build}")"
SCRIPT="$BENCH_HTTP_DIR/encrypt_small.lua"

MASTER_KEY="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
start_ovx "$BIN" "$MASTER_KEY"
OVX_BENCH_KEY="$(issue_key "$MASTER_KEY" enterprise)"
export OVX_BENCH_KEY
status="$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "x-api-key: $OVX_BENCH_KEY" \
  -H 'content-type: application/json' -d '{"data":"AAEC","layer":"qutrit"}' "$OVX_URL/encrypt")"
[[ $status == 200 ]] || die "POST /encrypt answered $status, not 200"

echo "== POST /encrypt, 64 bytes, qutrit (wrk -t$THREADS -c$CONNS -d$DURATION, $ROUNDS rounds) =="
echo "before: $(machine_load)"
run_wrk "$CONNS" "$WARMUP" "$OVX_URL/encrypt" -s "$SCRIPT" >/dev/null

rates="" cpus=""
for round in $(seq 1 "$ROUNDS"); do
  ticks_before="$(cpu_ticks "$OVX_PID")"
  read -r rps p50 p99 total bad < <(run_wrk "$CONNS" "$DURATION" "$OVX_URL/encrypt" -s "$SCRIPT")
  ((bad == 0)) || echo "warning: $bad of $total answers were not 2xx" >&2
  cpu="$(cpu_us_per_request $(($(cpu_ticks "$OVX_PID") - ticks_before)) "$total")"
  rates+="$rps " cpus+="$cpu "
  printf 'round %d  POST /encrypt  %8s req/s  p50 %6s ms  p99 %6s ms  CPU %5s us/req\n' \
    "$round" "$rps" "$p50" "$p99" "$cpu"
done
echo "after: $(machine_load)"
# shellcheck disable=SC2086
echo "-- median: c=$CONNS  POST /encrypt (64 B, qutrit) $(median $rates) req/s, CPU $(median $cpus) us/req;" \
  "ovx-api RSS now $(kib_to_mib "$(rss_kib "$OVX_PID")") MiB, peak $(kib_to_mib "$(peak_rss_kib "$OVX_PID")") MiB"
