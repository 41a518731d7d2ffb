#!/usr/bin/env bash
# Request rate of the API-key path (key lookup, time-of-use stamp, daily count: one store job)
# next to GET /status, at 64 connections. The authenticated request asks for a path no route
# serves, so after the key layer it is answered 404 at once: the difference to /status is the
# cost of authenticating. The key is an enterprise key, which has no daily quota.
#
# Usage: bench/store/auth_vs_status.sh [build-dir]     (default build-dir: build)
# Environment: ROUNDS (3), DURATION (5s), THREADS (2), CONNECTIONS (64).
# The server listens on 127.0.0.1 only; runs alternate and medians are reported.

source "$(dirname "${BASH_SOURCE[0]}")/../http/common.sh"

need_tool wrk
need_tool curl
CONNECTIONS="${CONNECTIONS:-64}"
BIN="$(ovx_binary "${1:-build}")"
MASTER="bench-master-$$"

start_ovx "$BIN" "$MASTER"
KEY="$(curl -s -X POST -H "x-master-key: $MASTER" -H 'content-type: application/json' \
  -d '{"name":"bench","tier":"enterprise"}' "$OVX_URL/admin/keys" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["key"])')"
[[ "$KEY" == ovx_live_* ]] || die "could not issue a key"

echo "== authenticated path vs GET /status (wrk -t$THREADS -c$CONNECTIONS -d$DURATION, $ROUNDS rounds) =="
echo "before: $(machine_load)"
run_wrk "$CONNECTIONS" "$WARMUP" "$OVX_URL/status" >/dev/null
run_wrk "$CONNECTIONS" "$WARMUP" "$OVX_URL/auth-probe" -H "x-api-key: $KEY" >/dev/null

status_rates=()
auth_rates=()
for round in $(seq 1 "$ROUNDS"); do
  if (( round % 2 )); then
    read -r s _ <<<"$(run_wrk "$CONNECTIONS" "$DURATION" "$OVX_URL/status")"
    read -r a _ <<<"$(run_wrk "$CONNECTIONS" "$DURATION" "$OVX_URL/auth-probe" -H "x-api-key: $KEY")"
  else
    read -r a _ <<<"$(run_wrk "$CONNECTIONS" "$DURATION" "$OVX_URL/auth-probe" -H "x-api-key: $KEY")"
    read -r s _ <<<"$(run_wrk "$CONNECTIONS" "$DURATION" "$OVX_URL/status")"
  fi
  status_rates+=("$s")
  auth_rates+=("$a")
  echo "round $round: /status $s req/s, authenticated $a req/s"
done

s="$(median "${status_rates[@]}")"
a="$(median "${auth_rates[@]}")"
counted="$(python3 - "$WORK_DIR/ovx/ovx_api.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(db.execute("SELECT coalesce(sum(request_count), 0) FROM daily_usage").fetchone()[0])
PY
)"
echo "median: /status $s req/s, authenticated $a req/s, ratio $(ratio "$a" "$s")"
echo "requests counted in the store: $counted"
echo "after: $(machine_load)"
