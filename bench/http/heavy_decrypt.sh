#!/usr/bin/env bash
# Two POST /decrypt requests of LAYERS passes each (a ~2 MiB body: the format lets a client
# stack passes far beyond "qutrit", and each pass authenticates everything inside it, so the
# work grows with the square of the count) sent at once, while another client asks GET
# /status on one connection (wrk -t1 -c1). Target: /status p99 under 100 ms while they run.
# Given several build directories, runs the same against each, one after the other.
#
# Usage: bench/http/heavy_decrypt.sh [build-dir ...]     (default build-dir: build)
# Environment: LAYERS (20000), WATCH (seconds of /status, 8).

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool wrk
need_tool curl
LAYERS="${LAYERS:-20000}"
WATCH="${WATCH:-8}"
THREADS=1
[[ $# -gt 0 ]] || set -- build

echo "building a $LAYERS-pass ciphertext..."
python3 - "$WORK_DIR/heavy.json" "$LAYERS" <<'PY'
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
layers = int(sys.argv[2])
key = os.urandom(32)
gcm = AESGCM(key)
data = os.urandom(1024)
for _ in range(layers):
    nonce = os.urandom(12)
    data = nonce + gcm.encrypt(nonce, data, None)
body = {"data": base64.b64encode(data).decode(), "key": ":".join([key.hex()] * layers),
        "nonce": ":" * (layers - 1)}
json.dump(body, open(sys.argv[1], "w"))
PY
echo "body: $(stat -c %s "$WORK_DIR/heavy.json") bytes"

for build in "$@"; do
  MASTER_KEY="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  name="$(basename "$build")"
  start_ovx "$(ovx_binary "$build")" "$MASTER_KEY" "$name"
  KEY="$(issue_key "$MASTER_KEY" enterprise)"
  echo "== $name: two $LAYERS-pass /decrypt at once, GET /status (wrk -t1 -c1 -d${WATCH}s) meanwhile =="
  echo "before: $(machine_load)"
  for i in 1 2; do
    curl -s -o /dev/null -w "decrypt $i: %{http_code} in %{time_total} s\n" --max-time 120 -X POST \
      -H "x-api-key: $KEY" -H 'content-type: application/json' --data-binary "@$WORK_DIR/heavy.json" \
      "$OVX_URL/decrypt" >"$WORK_DIR/decrypt_$i.txt" &
    STARTED_PIDS+=("$!")
  done
  sleep 0.2
  ticks_before="$(cpu_ticks "$OVX_PID")"
  read -r rps p50 p99 total bad < <(run_wrk 1 "${WATCH}s" "$OVX_URL/status")
  ticks="$(($(cpu_ticks "$OVX_PID") - ticks_before))"
  wait "${STARTED_PIDS[@]: -2}" 2>/dev/null || true
  cat "$WORK_DIR"/decrypt_?.txt
  echo "after: $(machine_load)"
  printf 'GET /status meanwhile: %s req/s, p50 %s ms, p99 %s ms, max %s; server CPU over the watch %s s\n' \
    "$rps" "$p50" "$p99" "$(awk '/Latency/ {print $4; exit}' "$WORK_DIR/last_wrk.txt")" \
    "$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }')"
  kill "$OVX_PID" 2>/dev/null || true
  wait "$OVX_PID" 2>/dev/null || true
done
echo "(target: /status p99 < 100 ms while the decryptions run)"
