#!/usr/bin/env bash
# Two builds of ovx-api side by side: GET /status (no key work) and GET /nonexistent with a
# valid enterprise key (looked up, counted, 404) against each, alternating builds and flipping
# the order every round, so that machine load hits both alike. Reports medians, the ratio
# after/before and the server's CPU time per request. With METRICS=1 a third server (the
# "after" build with its metrics listener on) joins the rounds.
#
# Usage: bench/http/compare_builds.sh <before-build-dir> <after-build-dir>
# Environment: ROUNDS (3), DURATION (5s), THREADS (2), CONNS (64), METRICS (0).

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool wrk
need_tool curl
[[ $# -eq 2 ]] || die "usage: $0 <before-build-dir> <after-build-dir>"
CONNS="${CONNS:-64}"
METRICS="${METRICS:-0}"
MASTER_KEY="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"

declare -A URL PID KEY
peers=(before after)
start_peer() {
  local name="$1" bin="$2"
  start_ovx "$bin" "$MASTER_KEY" "$name"
  URL[$name]="$OVX_URL" PID[$name]="$OVX_PID"
  KEY[$name]="$(issue_key "$MASTER_KEY" enterprise)"
}
start_peer before "$(ovx_binary "$1")"
start_peer after "$(ovx_binary "$2")"
if [[ $METRICS == 1 ]]; then
  SERVER_ENV="OVX_METRICS_ADDR=127.0.0.1:$(free_port)" start_peer metrics "$(ovx_binary "$2")"
  peers+=(metrics)
fi

echo "== before: $1, after: $2 (wrk -t$THREADS -c$CONNS -d$DURATION, $ROUNDS rounds) =="
echo "before: $(machine_load)"
for name in "${peers[@]}"; do
  run_wrk "$CONNS" "$WARMUP" "${URL[$name]}/status" >/dev/null
  run_wrk "$CONNS" "$WARMUP" "${URL[$name]}/nonexistent" -H "x-api-key: ${KEY[$name]}" >/dev/null
done

declare -A RATES CPUS
for round in $(seq 1 "$ROUNDS"); do
  order=("${peers[@]}")
  if ((round % 2 == 0)); then mapfile -t order < <(printf '%s\n' "${peers[@]}" | tac); fi
  for path in status auth; do
    for name in "${order[@]}"; do
      ticks_before="$(cpu_ticks "${PID[$name]}")"
      if [[ $path == status ]]; then
        read -r rps p50 p99 total _ < <(run_wrk "$CONNS" "$DURATION" "${URL[$name]}/status")
      else
        read -r rps p50 p99 total _ < <(run_wrk "$CONNS" "$DURATION" "${URL[$name]}/nonexistent" \
          -H "x-api-key: ${KEY[$name]}")
      fi
      cpu="$(cpu_us_per_request $(($(cpu_ticks "${PID[$name]}") - ticks_before)) "$total")"
      RATES[$name.$path]+="$rps " CPUS[$name.$path]+="$cpu "
      printf 'round %d  %-8s %-7s %8s req/s  p50 %6s ms  p99 %6s ms  CPU %5s us/req\n' \
        "$round" "$name" "$path" "$rps" "$p50" "$p99" "$cpu"
    done
  done
done
echo "after: $(machine_load)"

echo "-- medians --"
for path in status auth; do
  # shellcheck disable=SC2086
  base="$(median ${RATES[before.$path]})"
  for name in "${peers[@]}"; do
    # shellcheck disable=SC2086
    rate="$(median ${RATES[$name.$path]})"
    # shellcheck disable=SC2086
    printf '%-7s %-8s %8s req/s  CPU %5s us/req  ratio to before %s\n' "$path" "$name" "$rate" \
      "$(median ${CPUS[$name.$path]})" "$(ratio "$rate" "$base")"
  done
done
echo "(target: after >= 0.97 x before on both paths)"
