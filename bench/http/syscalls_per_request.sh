#!/usr/bin/env bash
# System calls per GET /status of ovx-api and of nginx answering the same bytes, under the same
# wrk load, counted by the kernel's syscall tracepoints (perf stat, no ptrace slowdown), and the
# context switches of each server. What the instruction count leaves out: the kernel's share of a
# small answer, wake-ups between threads, and the passes of the event loop.
#
# Usage: bench/http/syscalls_per_request.sh [build-dir]     (default build-dir: build)
# Environment: DURATION (5s), THREADS (2), CONNECTIONS (64), SERVER_ENV. Needs perf with tracepoint access.

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool wrk
need_tool perf
CONNECTIONS="${CONNECTIONS:-64}"

start_ovx "$(ovx_binary "${1:-build}")"
start_nginx
run_wrk "$CONNECTIONS" "$WARMUP" "$OVX_URL/status" >/dev/null
run_wrk "$CONNECTIONS" "$WARMUP" "$NGINX_URL/status" >/dev/null

echo "== system calls per GET /status (wrk -t$THREADS -c$CONNECTIONS -d$DURATION), $(machine_load) =="
for server in ovx nginx; do
  if [[ $server == ovx ]]; then
    url="$OVX_URL/status" pids="$OVX_PID"
  else
    url="$NGINX_URL/status" pids="$(pgrep -d, -P "$NGINX_PID")"  # the workers
  fi
  perf stat -x, -o "$WORK_DIR/perf.$server" -e 'syscalls:sys_enter_*' -e context-switches \
    -p "$pids" &
  perf_pid=$!
  sleep 0.3
  read -r rps _ _ total _ < <(run_wrk "$CONNECTIONS" "$DURATION" "$url")
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  echo "-- $server: $total requests ($rps req/s); per request:"
  awk -F, -v n="$total" '$1 ~ /^[0-9]+$/ && $1 > 0 {
      name = $3; sub(/^syscalls:sys_enter_/, "", name)
      printf "   %-22s %6.3f\n", name, $1 / n; if ($3 ~ /^syscalls:/) sum += $1 }
    END { printf "   %-22s %6.3f\n", "all system calls", sum / n }' "$WORK_DIR/perf.$server" |
    sort -k2 -gr
done
