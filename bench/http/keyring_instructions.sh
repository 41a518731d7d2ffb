#!/usr/bin/env bash
# Instructions ovx-api executes per keyring request, counted under callgrind (as
# instructions_per_request.sh counts the authenticated path: one request at a time over one
# kept-alive connection, after a warm-up), for one or more builds: the authenticated 404 (GET
# /nonexistent with the key), POST /keyring/{name}/encrypt of 64 bytes, the same as a batch of
# 100 items (per item), and POST /keyring/{name}/decrypt of a 1 KiB HPKE message to an x-wing
# key. Counts repeat to well under one percent on the noisy machine; they leave out the kernel
# and whatever depends on load, which keyring.sh and keyring_hpke.sh measure.
#
# Usage: bench/http/keyring_instructions.sh <build-dir>...
# Environment: COUNT (1000); KEEP_DUMPS, a directory to copy the callgrind dumps to (one per
# build and request kind, numbered in the order above) for callgrind_annotate.

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool valgrind
need_tool callgrind_control
need_tool curl
[[ $# -ge 1 ]] || die "usage: $0 <build-dir>..."
COUNT="${COUNT:-1000}"
MASTER_KEY="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"

post() {  # path, body: prints the answer
  curl -s -H "x-api-key: $key" -H 'content-type: application/json' -d "$2" "$OVX_URL$1"
}

echo "== instructions per keyring request under callgrind ($COUNT requests each, one connection) =="
printf '%-32s %12s %12s %14s %14s\n' build '404 (key)' 'encrypt 64 B' 'batch, per item' 'x-wing 1 KiB'
index=0
for build in "$@"; do
  index=$((index + 1))
  out="$WORK_DIR/callgrind.$index"
  SERVER_LAUNCHER="valgrind --tool=callgrind --callgrind-out-file=$out" \
    start_ovx "$(ovx_binary "$build")" "$MASTER_KEY" "cg$index"
  key="$(issue_key "$MASTER_KEY" enterprise)"
  port="${OVX_URL##*:}"
  post /keyring '{"name":"bench"}' >/dev/null
  post /keyring '{"name":"inbox","type":"x-wing"}' >/dev/null
  plaintext="$(head -c 64 /dev/urandom | base64 -w0)"
  printf '{"plaintext":"%s"}' "$plaintext" >"$WORK_DIR/single.json"
  python3 - "$plaintext" "$WORK_DIR/batch.json" <<'PY'
import json, sys
json.dump({"batch": [{"plaintext": sys.argv[1]}] * 100}, open(sys.argv[2], "w"), separators=(",", ":"))
PY
  post /keyring/inbox/encrypt "{\"plaintext\":\"$(head -c 1024 /dev/urandom | base64 -w0)\"}" \
    >"$WORK_DIR/sealed.json"
  python3 - "$WORK_DIR/sealed.json" "$WORK_DIR/hpke.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
body = {"enc": s["enc"], "ciphertext": s["ciphertext"], "key_version": s["key_version"]}
json.dump(body, open(sys.argv[2], "w"), separators=(",", ":"))
PY
  counts=()
  dumps=0
  for what in auth single batch hpke; do
    path=/nonexistent body="" per=1 n="$COUNT"
    case $what in
      single) path=/keyring/bench/encrypt body="$WORK_DIR/single.json" ;;
      batch) path=/keyring/bench/encrypt body="$WORK_DIR/batch.json" per=100 n=$((COUNT / 10)) ;;
      hpke) path=/keyring/inbox/decrypt body="$WORK_DIR/hpke.json" n=$((COUNT / 5)) ;;
    esac
    BODY_FILE="$body" python3 "$BENCH_HTTP_DIR/fixed_requests.py" "$port" "$path" 50 "x-api-key:$key"
    callgrind_control -z "$OVX_PID" >/dev/null 2>&1
    BODY_FILE="$body" python3 "$BENCH_HTTP_DIR/fixed_requests.py" "$port" "$path" "$n" "x-api-key:$key"
    dumps=$((dumps + 1))
    counts+=("$(awk -v i="$(dump_instructions "$out" "$dumps")" -v n="$((n * per))" 'BEGIN {printf "%.0f", i / n}')")
  done
  kill "$OVX_PID"
  wait "$OVX_PID" 2>/dev/null || true
  if [[ -n ${KEEP_DUMPS:-} ]]; then
    mkdir -p "$KEEP_DUMPS"
    cp "$out".* "$KEEP_DUMPS/"
  fi
  printf '%-32s %12s %12s %14s %14s\n' "$build" "${counts[@]}"
done
