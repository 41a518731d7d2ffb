#!/usr/bin/env bash
# The audit trail's cost and the export's memory, SQLite (the default):
#  1. Audited operations against the same with no trail, two servers in one run, rounds
#     alternating with the order flipped each round; medians and their ratio:
#     GET /admin/keys/{id} (a read, recorded in a write of its own), POST /admin/keys, DELETE
#     /admin/keys/{id} and PATCH {"active":true} in turn (revoke, restore) and POST
#     /keyring/{name}/rotate (the change and its event in one transaction), and two paths with nothing to record (cipher calls are off): the
#     authenticated 404 and a keyring encrypt of 64 bytes.
#  2. The export of a long trail: its size and events, and the server's resident memory before
#     and at its highest while the export is written (sampled every 20 ms).
#
# Usage: bench/http/audit.sh [build-dir]     (default build-dir: build)
# Environment: ROUNDS (3), DURATION (5s), THREADS (2), CONNS (32), FILL (30s: load that grows
# the trail before the export), REVOKE_KEYS (128: keys revoked and restored in turn).

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool wrk
need_tool curl
CONNS="${CONNS:-32}"
FILL="${FILL:-30s}"
BIN="$(ovx_binary "${1:-build}")"

MASTER_KEY="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
SERVER_ENV="OVX_AUDIT=1" start_ovx "$BIN" "$MASTER_KEY" audited
AUDITED_URL="$OVX_URL"
AUDITED_PID="$OVX_PID"
start_ovx "$BIN" "$MASTER_KEY" plain
PLAIN_URL="$OVX_URL"
PLAIN_PID="$OVX_PID"
# On each server: key 1 (read by the GET runs), the enterprise key (2) and REVOKE_KEYS keys
# from 3 on that the revoke runs revoke and restore.
REVOKE_KEYS="${REVOKE_KEYS:-128}"
OVX_URL="$AUDITED_URL" issue_key "$MASTER_KEY" free >/dev/null
OVX_URL="$PLAIN_URL" issue_key "$MASTER_KEY" free >/dev/null
AUDITED_API_KEY="$(OVX_URL="$AUDITED_URL" issue_key "$MASTER_KEY" enterprise)"
PLAIN_API_KEY="$(OVX_URL="$PLAIN_URL" issue_key "$MASTER_KEY" enterprise)"
for _ in $(seq 1 "$REVOKE_KEYS"); do
  OVX_URL="$AUDITED_URL" issue_key "$MASTER_KEY" free >/dev/null
  OVX_URL="$PLAIN_URL" issue_key "$MASTER_KEY" free >/dev/null
done
export OVX_MASTER_KEY="$MASTER_KEY" OVX_BENCH_FIRST_KEY=3 OVX_BENCH_KEYS=$((REVOKE_KEYS / THREADS))
for side in "$AUDITED_URL $AUDITED_API_KEY" "$PLAIN_URL $PLAIN_API_KEY"; do
  read -r url key <<<"$side"
  status="$(curl -s -o /dev/null -w '%{http_code}' -H "x-api-key: $key" -H 'content-type: application/json' \
    -d '{"name":"bench"}' "$url/keyring")"
  [[ $status == 201 ]] || die "creating the named key answered $status"
done

cat >"$WORK_DIR/issue.lua" <<EOF
wrk.method = "POST"
wrk.headers["x-master-key"] = "$MASTER_KEY"
wrk.headers["content-type"] = "application/json"
wrk.body = '{"name":"bench","tier":"free"}'
EOF
cat >"$WORK_DIR/rotate.lua" <<'EOF'
wrk.method = "POST"
wrk.headers["x-api-key"] = os.getenv("OVX_BENCH_KEY")
EOF

echo "== audit: operations with the trail on and off (wrk -t$THREADS -c$CONNS -d$DURATION, $ROUNDS rounds) =="
machine_load
PID_A="$AUDITED_PID" PID_B="$PLAIN_PID"
# $1 label, $2 path, $3 what the answers must be (2xx or 404), then wrk's arguments; in them
# @KEY@ becomes each server's own API key (scripts read it from OVX_BENCH_KEY).
compare() {
  local label="$1" expect="$3"
  COMPARE_PATH="$2"
  shift 3
  COMPARE_ARGS=("$@")
  compare_alternating "$label, audited" "$expect" "$label, no trail" "$expect"
  echo "$label: audited ${COMPARE_A} req/s (${COMPARE_A_CPU} us CPU/req), no trail ${COMPARE_B} req/s (${COMPARE_B_CPU} us CPU/req), audited/off ${COMPARE_RATIO}"
}
measure_a() {
  OVX_BENCH_KEY="$AUDITED_API_KEY" run_wrk "$CONNS" "$DURATION" "$AUDITED_URL$COMPARE_PATH" "${COMPARE_ARGS[@]/@KEY@/$AUDITED_API_KEY}"
}
measure_b() {
  OVX_BENCH_KEY="$PLAIN_API_KEY" run_wrk "$CONNS" "$DURATION" "$PLAIN_URL$COMPARE_PATH" "${COMPARE_ARGS[@]/@KEY@/$PLAIN_API_KEY}"
}
compare "GET /admin/keys/1" "/admin/keys/1" 2xx -H "x-master-key: $MASTER_KEY"
compare "POST /admin/keys" "/admin/keys" 2xx -s "$WORK_DIR/issue.lua"
compare "revoke, restore API keys" "/admin/keys" 2xx -s "$BENCH_HTTP_DIR/revoke_restore.lua"
compare "POST /keyring/bench/rotate" "/keyring/bench/rotate" 2xx -s "$WORK_DIR/rotate.lua"
# Nothing is recorded for these while record_cipher_calls is off: they must cost what they cost
# with no trail.
compare "GET /nonexistent (key)" "/nonexistent" 404 -H "x-api-key: @KEY@"
compare "POST keyring encrypt 64 B" "/keyring/bench/encrypt" 2xx -s "$BENCH_HTTP_DIR/keyring_encrypt.lua"

echo "== audit: export of a long trail =="
run_wrk "$CONNS" "$FILL" "$AUDITED_URL/admin/keys/1" -H "x-master-key: $MASTER_KEY" >/dev/null
before="$(rss_kib "$AUDITED_PID")"
peak="$before"
curl -s --max-time 600 -H "x-master-key: $MASTER_KEY" "$AUDITED_URL/admin/audit/export" -o "$WORK_DIR/trail.ndjson" &
CURL_PID=$!
STARTED_PIDS+=("$CURL_PID")
while kill -0 "$CURL_PID" 2>/dev/null; do
  now="$(rss_kib "$AUDITED_PID")"
  ((now > peak)) && peak="$now"
  sleep 0.02
done
wait "$CURL_PID" || die "the export failed"
events="$(grep -c '"type":"event"' "$WORK_DIR/trail.ndjson")"
bytes="$(stat -c %s "$WORK_DIR/trail.ndjson")"
echo "export: ${events} events, $(kib_to_mib $((bytes / 1024))) MiB; server RSS before $(kib_to_mib "$before") MiB, highest during $(kib_to_mib "$peak") MiB (+$(kib_to_mib $((peak - before))) MiB)"
if [[ -x "$(dirname "$BIN")/../ovx-admin/ovx-admin" ]]; then
  key="$(curl -s -H "x-master-key: $MASTER_KEY" "$AUDITED_URL/admin/audit/public-key" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["public_key"])')"
  start=$(date +%s.%N)
  "$(dirname "$BIN")/../ovx-admin/ovx-admin" verify-audit "$WORK_DIR/trail.ndjson" --public-key "$key" | head -1
  echo "verify-audit: $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.2f", e - s}') s"
fi
