#!/usr/bin/env bash
# HPKE through the keyring over HTTP: POST /keyring/{name}/decrypt of one 1 KiB X-Wing message
# (AES-256-GCM, sealed to the key's public key) against the authenticated 404 path (GET
# /nonexistent with the same key: looked up, counted, answered), one server (SQLite), rounds
# alternating with the order flipped each round; medians and their ratio. The decryption
# decapsulates X-Wing (ML-KEM-768 and X25519) on every request; the key's expanded seed is
# cached after its first use.
#
# The floor: before each decrypt round the same open runs in process (bench_hpke's 1 KiB X-Wing
# open with the key prepared once, CPU per open), so the run also prints what no server on
# this machine could beat: the 404's CPU plus the open's, and the ratio of CPU per request that
# leaves (the req/s ratio follows it where both paths are bound by the server's CPU).
#
# Usage: bench/http/keyring_hpke.sh [build-dir]     (default build-dir: build)
# Environment: ROUNDS (3), DURATION (5s), THREADS (2), CONNS (64).

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool wrk
need_tool curl
CONNS="${CONNS:-64}"
BIN="$(ovx_binary "${1:-build}")"
BENCH_HPKE="$(dirname "$BIN")/../../bench/hpke/bench_hpke"
[[ -x $BENCH_HPKE ]] || die "no bench_hpke at $BENCH_HPKE (build the bench_hpke target first)"
SCRIPT="$BENCH_HTTP_DIR/keyring_hpke_decrypt.lua"

MASTER_KEY="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
start_ovx "$BIN" "$MASTER_KEY"
OVX_BENCH_KEY="$(issue_key "$MASTER_KEY" enterprise)"
export OVX_BENCH_KEY
status="$(curl -s -o /dev/null -w '%{http_code}' -H "x-api-key: $OVX_BENCH_KEY" \
  -H 'content-type: application/json' -d '{"name":"inbox","type":"x-wing"}' "$OVX_URL/keyring")"
[[ $status == 201 ]] || die "creating the X-Wing key answered $status"

# The message: 1 KiB sealed to version 1 (by the server's encrypt, which any HPKE sender's
# message is indistinguishable from), turned into a decrypt body.
plaintext="$(head -c 1024 /dev/urandom | base64 -w0)"
curl -s -H "x-api-key: $OVX_BENCH_KEY" -H 'content-type: application/json' \
  -d "{\"plaintext\":\"$plaintext\",\"info\":\"YmVuY2g=\"}" "$OVX_URL/keyring/inbox/encrypt" >"$WORK_DIR/sealed.json"
OVX_BENCH_BODY_FILE="$WORK_DIR/decrypt.json"
export OVX_BENCH_BODY_FILE
python3 - "$WORK_DIR/sealed.json" "$OVX_BENCH_BODY_FILE" <<'PY'
import json, sys
sealed = json.load(open(sys.argv[1]))
body = {"enc": sealed["enc"], "ciphertext": sealed["ciphertext"], "key_version": sealed["key_version"], "info": "YmVuY2g="}
open(sys.argv[2], "w").write(json.dumps(body, separators=(",", ":")))
PY
opened="$(curl -s -H "x-api-key: $OVX_BENCH_KEY" -H 'content-type: application/json' \
  --data-binary "@$OVX_BENCH_BODY_FILE" "$OVX_URL/keyring/inbox/decrypt")"
[[ $opened == "{\"plaintext\":\"$plaintext\",\"key_version\":1}" ]] || die "the message did not open: $opened"
DECRYPT_URL="$OVX_URL/keyring/inbox/decrypt"

echo "== keyring HPKE: decrypt of a 1 KiB X-Wing message vs the authenticated 404 path (wrk -t$THREADS -c$CONNS -d$DURATION, $ROUNDS rounds) =="
echo "before: $(machine_load)"
run_wrk "$CONNS" "$WARMUP" "$OVX_URL/nonexistent" -H "x-api-key: $OVX_BENCH_KEY" >/dev/null
run_wrk "$CONNS" "$WARMUP" "$DECRYPT_URL" -s "$SCRIPT" >/dev/null

# CPU µs of one prepared open, the median of a few short repetitions, appended to a file (the
# measures run in subshells; stdout is what compare_alternating reads).
measure_open() {
  local us
  us="$("$BENCH_HPKE" --benchmark_filter='^BM_HpkeXWingOpen1KiBPreparedKey$' \
    --benchmark_repetitions=5 --benchmark_min_time=0.1 --benchmark_report_aggregates_only=true \
    --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print("%.1f" % (b["cpu_time"] / 1000))')"
  echo "$us" >>"$WORK_DIR/open_cpus"
  echo "round open in process: $us us of CPU" >&2
}
# Before the round's wrk: compare_alternating reads the measure's first line, so anything after
# it would still run during the next round.
measure_a() { measure_open; run_wrk "$CONNS" "$DURATION" "$DECRYPT_URL" -s "$SCRIPT"; }
measure_b() { run_wrk "$CONNS" "$DURATION" "$OVX_URL/nonexistent" -H "x-api-key: $OVX_BENCH_KEY"; }
compare_alternating 'POST decrypt X-Wing 1 KiB' 2xx 'GET /nonexistent (key)' 404
echo "after: $(machine_load)"

echo "-- medians --"
echo "decrypt X-Wing 1 KiB $COMPARE_A req/s, authenticated 404 $COMPARE_B req/s: ratio $(ratio "$COMPARE_A" "$COMPARE_B")" \
  "(median of the rounds' own ratios $COMPARE_RATIO; target >= 0.6)"
echo "CPU per request: decrypt $COMPARE_A_CPU us, authenticated 404 $COMPARE_B_CPU us"
# shellcheck disable=SC2046
OPEN_CPU="$(median $(cat "$WORK_DIR/open_cpus"))"
awk -v d="$COMPARE_A_CPU" -v n="$COMPARE_B_CPU" -v o="$OPEN_CPU" 'BEGIN {
  f = n + o
  printf "floor: 404 %s + open in process %s = %.1f us of CPU; decrypt over HTTP %s us = %.2fx the floor (%.1f us above it)\n", n, o, f, d, d / f, d - f
  printf "the ratio in CPU per request that any server could reach here: %.2f (404 CPU / floor); 0.6 needs the open at <= %.1f us (%.2fx the one measured)\n", n / f, n / 0.6 - n, (n / 0.6 - n) / o
}'
