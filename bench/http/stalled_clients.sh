#!/usr/bin/env bash
# COUNT clients each post a 2 MB /encrypt body (1.5 MB of data, layer "qutrit") with a 4 KiB
# receive buffer and never read the answer; after HOLD seconds they all go (reset). The
# server's resident memory is sampled every 100 ms throughout: it must stay within the memory
# budget plus 64 MiB, and fall under 64 MiB within a few seconds after the clients have gone.
#
# Usage: bench/http/stalled_clients.sh [build-dir]     (default build-dir: build)
# Environment: COUNT (800), HOLD (10), BUDGET_MB (the server's memory_budget_mb, 256),
# SERVER_ENV (see common.sh).

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool curl
COUNT="${COUNT:-800}"
HOLD="${HOLD:-10}"
BUDGET_MB="${BUDGET_MB:-256}"
BIN="$(ovx_binary "${1:-build}")"
ulimit -n "$(ulimit -Hn)"

write_ovx_config ovx "memory_budget_mb = $BUDGET_MB"
MASTER_KEY="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
start_ovx "$BIN" "$MASTER_KEY"
KEY="$(issue_key "$MASTER_KEY" enterprise)"
port="${OVX_URL##*:}"
python3 - "$WORK_DIR/body.json" <<'PY'
import base64, json, os, sys
json.dump({"data": base64.b64encode(os.urandom(1_500_000)).decode(), "layer": "qutrit"}, open(sys.argv[1], "w"))
PY

sample_rss() {
  local start="$1"
  while kill -0 "$OVX_PID" 2>/dev/null; do
    echo "$(awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - s }') $(rss_kib "$OVX_PID")"
    sleep 0.1
  done
}

echo "== $COUNT stalled clients posting 2 MB, budget $BUDGET_MB MiB, held $HOLD s =="
echo "before: $(machine_load)"
idle="$(rss_kib "$OVX_PID")"
start="$(date +%s.%N)"
sample_rss "$start" >"$WORK_DIR/rss.txt" &
STARTED_PIDS+=("$!")
ticks_before="$(cpu_ticks "$OVX_PID")"
python3 "$BENCH_HTTP_DIR/hold_clients.py" stalled "$port" "$COUNT" "$HOLD" "$WORK_DIR/body.json" "$KEY" >"$WORK_DIR/stalled.json"
gone="$(awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - s }')"
sleep 6
ticks="$(($(cpu_ticks "$OVX_PID") - ticks_before))"
echo "after: $(machine_load)"
python3 - "$WORK_DIR/rss.txt" "$gone" "$BUDGET_MB" "$idle" "$WORK_DIR/stalled.json" "$ticks" "$(getconf CLK_TCK)" <<'PY'
import json, sys
samples = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if len(l.split()) == 2]
gone, budget, idle = float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) / 1024
clients = json.load(open(sys.argv[5]))
cpu_s = int(sys.argv[6]) / int(sys.argv[7])
during = [kib / 1024 for t, kib in samples if t <= gone]
after = [(t - gone, kib / 1024) for t, kib in samples if t > gone]
print(f"clients: {clients['opened']} connected, {clients['bodies_sent']} bodies fully sent; server CPU {cpu_s:.2f} s in all")
print(f"RSS idle {idle:.1f} MiB, peak while held {max(during):.1f} MiB (limit {budget + 64} MiB)")
under = next((t for t, mib in after if mib < 64), None)
print("RSS after the clients went: " + ", ".join(f"{t:.1f} s {mib:.1f} MiB" for t, mib in after[::5]))
print(f"under 64 MiB {under:.1f} s after they went" if under is not None else "never under 64 MiB in the 6 s watched")
PY
