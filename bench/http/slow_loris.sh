#!/usr/bin/env bash
# Slow-loris connections: COUNT clients each send a request head one byte per second and never
# end it. Meanwhile another client asks GET /status on one connection (wrk -t1 -c1) for the
# whole head deadline plus one second; its p99 must stay under 100 ms, and every slow
# connection must be closed within the head deadline plus one second of its first byte.
#
# Usage: bench/http/slow_loris.sh [build-dir]     (default build-dir: build)
# Environment: COUNT (1000), HEAD_MS (the server's head_timeout_ms, 5000).

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool wrk
need_tool curl
COUNT="${COUNT:-1000}"
HEAD_MS="${HEAD_MS:-5000}"
BIN="$(ovx_binary "${1:-build}")"
THREADS=1
ulimit -n "$(ulimit -Hn)"

write_ovx_config ovx "head_timeout_ms = $HEAD_MS"
start_ovx "$BIN"
port="${OVX_URL##*:}"
watch_seconds=$((HEAD_MS / 1000 + 1))

echo "== $COUNT slow-loris connections, head deadline $HEAD_MS ms; GET /status p99 from another client =="
echo "before: $(machine_load)"
python3 "$BENCH_HTTP_DIR/hold_clients.py" loris "$port" "$COUNT" $((watch_seconds + 10)) >"$WORK_DIR/loris.json" &
loris_pid=$!
STARTED_PIDS+=("$loris_pid")
sleep 0.3
ticks_before="$(cpu_ticks "$OVX_PID")"
read -r rps p50 p99 total bad < <(run_wrk 1 "${watch_seconds}s" "$OVX_URL/status")
cpu="$(cpu_us_per_request $(($(cpu_ticks "$OVX_PID") - ticks_before)) "$total")"
fds_during="$(find "/proc/$OVX_PID/fd" -mindepth 1 | wc -l)"
wait "$loris_pid"
open_fds="$fds_during / $(find "/proc/$OVX_PID/fd" -mindepth 1 | wc -l)"
echo "after: $(machine_load)"
printf 'GET /status during the attack: %s req/s, p50 %s ms, p99 %s ms, %s non-2xx, server CPU %s us/req (all work of the period over the status requests)\n' \
  "$rps" "$p50" "$p99" "$bad" "$cpu"
python3 - "$WORK_DIR/loris.json" "$HEAD_MS" "$open_fds" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
limit = int(sys.argv[2]) / 1000 + 1
print(f"slow connections: {r['closed']} of {r['connections']} closed by the server; close after first byte: "
      f"median {r['median_close_s']} s, max {r['max_close_s']} s (limit {limit:.1f} s); "
      f"server descriptors at the end of the watch / after the clients ended: {sys.argv[3]}")
PY
echo "(targets: /status p99 < 100 ms; every slow connection closed within head deadline + 1 s)"
