#!/usr/bin/env bash
# Cost of the API-key layer: GET /nonexistent with a valid enterprise key (looked up, counted,
# answered 404) next to GET /status (no key work) on the same server, measured alternately.
# Afterwards: requests counted by the store against requests wrk saw, the server's write calls
# per counted request, and (when perf can place a probe on libsqlite3) the SQL statements run
# and transactions committed per request.
#
# Usage: bench/http/auth_path.sh [build-dir]     (default build-dir: build)
# Environment: ROUNDS (3), DURATION (5s), THREADS (2), CONNS (64), PROBE (1: count statements).

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool wrk
need_tool curl
need_tool sqlite3
CONNS="${CONNS:-64}"
PROBE="${PROBE:-1}"
BIN="$(ovx_binary "${1:-build}")"

MASTER_KEY="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
start_ovx "$BIN" "$MASTER_KEY"
KEY="$(issue_key "$MASTER_KEY" enterprise)"
status="$(curl -s -o /dev/null -w '%{http_code}' -H "x-api-key: $KEY" "$OVX_URL/nonexistent")"
[[ $status == 404 ]] || die "GET /nonexistent with the key answered $status, not 404"

echo "== API-key layer: GET /nonexistent (key, counted, 404) vs GET /status (wrk -t$THREADS -c$CONNS -d$DURATION, $ROUNDS rounds) =="
echo "before: $(machine_load)"
run_wrk "$CONNS" "$WARMUP" "$OVX_URL/nonexistent" -H "x-api-key: $KEY" >/dev/null
run_wrk "$CONNS" "$WARMUP" "$OVX_URL/status" -H "x-api-key: $KEY" >/dev/null

auth_rates="" status_rates="" auth_cpus="" status_cpus="" auth_total=0 auth_counted=0 auth_writes=0
for round in $(seq 1 "$ROUNDS"); do
  if ((round % 2)); then order="auth status"; else order="status auth"; fi
  for what in $order; do
    ticks_before="$(cpu_ticks "$OVX_PID")"
    if [[ $what == auth ]]; then
      counted_before="$(counted_requests)"
      writes_before="$(proc_io "$OVX_PID" syscw)"
      read -r rps p50 p99 total bad < <(run_wrk "$CONNS" "$DURATION" "$OVX_URL/nonexistent" -H "x-api-key: $KEY")
      sleep 0.2  # lets the last counted requests commit
      counted=$(($(counted_requests) - counted_before))
      writes=$(($(proc_io "$OVX_PID" syscw) - writes_before))
      cpu="$(cpu_us_per_request $(($(cpu_ticks "$OVX_PID") - ticks_before)) "$counted")"
      ((bad == total)) || echo "warning: $((total - bad)) answers to /nonexistent were not 404" >&2
      auth_rates+="$rps " auth_cpus+="$cpu " auth_total=$((auth_total + total))
      auth_counted=$((auth_counted + counted)) auth_writes=$((auth_writes + writes))
      printf 'round %d  /nonexistent (key)  %8s req/s  p50 %6s ms  p99 %6s ms  CPU %5s us/req  answered %d, counted %d\n' \
        "$round" "$rps" "$p50" "$p99" "$cpu" "$total" "$counted"
    else
      read -r rps p50 p99 total bad < <(run_wrk "$CONNS" "$DURATION" "$OVX_URL/status" -H "x-api-key: $KEY")
      cpu="$(cpu_us_per_request $(($(cpu_ticks "$OVX_PID") - ticks_before)) "$total")"
      status_rates+="$rps " status_cpus+="$cpu "
      printf 'round %d  /status             %8s req/s  p50 %6s ms  p99 %6s ms  CPU %5s us/req\n' \
        "$round" "$rps" "$p50" "$p99" "$cpu"
    fi
  done
done
echo "after: $(machine_load)"

# shellcheck disable=SC2086
auth="$(median $auth_rates)"
# shellcheck disable=SC2086
plain="$(median $status_rates)"
echo "-- medians --"
echo "c=$CONNS  authenticated /nonexistent $auth req/s, /status $plain req/s," \
  "ratio $(ratio "$auth" "$plain") (target >= 0.50)"
# shellcheck disable=SC2086
echo "CPU per request: authenticated $(median $auth_cpus) us, /status $(median $status_cpus) us"
echo "store: $auth_counted requests counted for $auth_total answered (the difference is requests" \
  "in flight when wrk stopped); $(ratio "$auth_writes" "$auth_counted") write calls of the server per counted request"

# Statements and transactions per request, from a uprobe on sqlite3_step. The probe slows
# every statement down, so this run is separate from the rates above (and batches grow).
count_statements() {
  local lib step_offset event="ovxbench_step_$$"
  lib="$(ldd "$BIN" | awk '/libsqlite3/ {print $3}')"
  [[ -n $lib ]] || { echo "statements: skipped (libsqlite3 is not linked dynamically)"; return; }
  step_offset="$(nm -D "$lib" | awk '$3 == "sqlite3_step" {print "0x" $1}')"
  if ! perf probe -q -x "$lib" --add "$event=$step_offset stmt=%di:u64" >/dev/null 2>&1; then
    echo "statements: skipped (perf cannot place a probe here)"
    return
  fi
  CLEANUP_COMMANDS+=("perf probe -q -d 'probe_libsqlite3:$event'")
  local before after
  before="$(counted_requests)"
  perf record -q -e "probe_libsqlite3:$event" -p "$OVX_PID" -o "$WORK_DIR/perf.data" -- sleep 3 \
    >/dev/null 2>&1 &
  local perf_pid=$!
  sleep 0.5
  run_wrk "$CONNS" 2s "$OVX_URL/nonexistent" -H "x-api-key: $KEY" >/dev/null
  wait "$perf_pid" || true
  sleep 0.2
  after="$(counted_requests)"
  perf probe -q -d "probe_libsqlite3:$event" >/dev/null 2>&1 || true
  # One line per prepared statement: how often it was stepped. The statements that ran least
  # often are BEGIN and COMMIT, once per transaction.
  perf script -i "$WORK_DIR/perf.data" -F trace 2>/dev/null | awk '{print $NF}' | sort | uniq -c |
    sort -rn >"$WORK_DIR/steps"
  awk -v r=$((after - before)) '
    { steps += $1; n++; if (min == "" || $1 < min) min = $1 }
    END {
      if (r <= 0 || n == 0) { print "statements: no data"; exit }
      printf "statements (uprobe run, %d requests): %.2f sqlite3_step calls per request over %d prepared statements;", r, steps / r, n
      printf " %d transactions, %.1f requests per commit (%.3f commits per request)\n", min, r / min, min / r
    }' "$WORK_DIR/steps"
  sed 's/^/  steps per statement: /' "$WORK_DIR/steps"
}

if [[ $PROBE == 1 ]] && command -v perf >/dev/null 2>&1 && [[ $(id -u) == 0 ]]; then
  count_statements
fi
