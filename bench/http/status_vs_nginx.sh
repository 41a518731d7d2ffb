#!/usr/bin/env bash
# GET /status throughput of ovx-api next to nginx serving the same bytes from memory, plus the
# server's resident memory idle and under load.
#
# Usage: bench/http/status_vs_nginx.sh [build-dir]     (default build-dir: build)
# Environment: ROUNDS (3), DURATION (5s), THREADS (2), CONNECTIONS ("64 256").
# Both servers listen on 127.0.0.1 only. The servers are measured alternately, and the order
# flips every round, so a change in machine load hits both alike; medians are reported. The CPU
# time each server spends per request is reported too: on a machine shared with other work it
# moves less than the rates do.

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool wrk
need_tool curl
CONNECTIONS="${CONNECTIONS:-64 256}"
BIN="$(ovx_binary "${1:-build}")"

start_ovx "$BIN"
start_nginx
sleep 0.5
idle_rss="$(rss_kib "$OVX_PID")"

echo "== GET /status: ovx-api vs nginx (wrk -t$THREADS -d$DURATION, $ROUNDS rounds) =="
echo "before: $(machine_load)"
run_wrk 64 "$WARMUP" "$OVX_URL/status" >/dev/null
run_wrk 64 "$WARMUP" "$NGINX_URL/status" >/dev/null

# Samples the server's RSS while wrk runs; the largest sample is kept in WORK_DIR/rss_max.
sample_rss_while() {
  local max=0 v
  while kill -0 "$1" 2>/dev/null; do
    v="$(rss_kib "$OVX_PID")"
    ((v > max)) && max=$v
    sleep 0.2
  done
  echo "$max" >"$WORK_DIR/rss_max"
}

declare -A rates p99s cpus
load_rss=0
for round in $(seq 1 "$ROUNDS"); do
  if ((round % 2)); then order="ovx nginx"; else order="nginx ovx"; fi
  for conns in $CONNECTIONS; do
    for server in $order; do
      if [[ $server == ovx ]]; then
        url="$OVX_URL/status" pid=$OVX_PID
      else
        url="$NGINX_URL/status" pid=$NGINX_PID
      fi
      ticks_before="$(cpu_ticks "$pid")"
      run_wrk "$conns" "$DURATION" "$url" >"$WORK_DIR/result" &
      wrk_pid=$!
      if [[ $server == ovx ]]; then
        sample_rss_while "$wrk_pid"
        r="$(cat "$WORK_DIR/rss_max")"
        ((r > load_rss)) && load_rss=$r
      fi
      wait "$wrk_pid"
      read -r rps p50 p99 total bad <"$WORK_DIR/result"
      cpu="$(cpu_us_per_request $(($(cpu_ticks "$pid") - ticks_before)) "$total")"
      ((bad == 0)) || echo "warning: $server answered $bad non-2xx responses" >&2
      printf 'round %d  c=%-3s  %-5s  %8s req/s  p50 %6s ms  p99 %6s ms  CPU %5s us/req\n' \
        "$round" "$conns" "$server" "$rps" "$p50" "$p99" "$cpu"
      rates[$server,$conns]+="$rps "
      p99s[$server,$conns]+="$p99 "
      cpus[$server,$conns]+="$cpu "
    done
  done
done

echo "after: $(machine_load)"
echo "-- medians --"
for conns in $CONNECTIONS; do
  # shellcheck disable=SC2086
  ovx="$(median ${rates[ovx,$conns]})"
  # shellcheck disable=SC2086
  ngx="$(median ${rates[nginx,$conns]})"
  # shellcheck disable=SC2086
  printf 'c=%-3s  ovx-api %8s req/s (p99 %s ms)  nginx %8s req/s (p99 %s ms)  ratio ovx/nginx %s  (target >= 0.80, goal 1.00)\n' \
    "$conns" "$ovx" "$(median ${p99s[ovx,$conns]})" "$ngx" "$(median ${p99s[nginx,$conns]})" \
    "$(ratio "$ovx" "$ngx")"
  # shellcheck disable=SC2086
  printf '       CPU per request: ovx-api %s us, nginx %s us\n' "$(median ${cpus[ovx,$conns]})" \
    "$(median ${cpus[nginx,$conns]})"
done
sleep 1
echo "ovx-api RSS: idle $(kib_to_mib "$idle_rss") MiB (target < 16), largest sample under load" \
  "$(kib_to_mib "$load_rss") MiB, peak (VmHWM) $(kib_to_mib "$(peak_rss_kib "$OVX_PID")") MiB," \
  "idle after load $(kib_to_mib "$(rss_kib "$OVX_PID")") MiB"
