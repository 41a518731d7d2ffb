#!/usr/bin/env bash
# The preshared-key exchange between two ovx-vpn-cli processes on 127.0.0.1: CPU time per
# exchange on each side (handshake, confirmation, key file written and flushed, INFO line) and
# the resident memory of both processes after the first 10 exchanges and after all of them.
# Targets: <= 3 ms of CPU per exchange per side; the resident memory after the last exchange
# where it was after the tenth.
#
# Two passes: glibc's allocator as shipped, then with its per-thread cache off
# (GLIBC_TUNABLES=glibc.malloc.tcache_count=0). That cache keeps up to 7 freed blocks of each
# small size for reuse and fills over the first thousand or so exchanges (about 100 KiB, bounded
# by its design, flat afterwards), which shows as resident memory in the first pass; the second
# pass shows what the program itself keeps, where a leak would appear. The memory target is
# judged on the second pass, the CPU target on the first.
#
# Usage: bench/vpn/psk_exchange.sh [build-dir] [exchanges]     (defaults: build, 1000)
#        PSK_DIR=/dev/shm bench/vpn/psk_exchange.sh ...        (key files on another file system)
#
# The connecting side runs with a one-day interval and is asked for each exchange with SIGHUP
# as soon as both sides have logged the previous one, so the exchanges run back to back. CPU is
# read from /proc/<pid>/stat (user + system) between the 10th and the last exchange; resident
# memory is VmRSS from /proc/<pid>/status. Exits 1 when a target is missed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
exchanges="${2:-1000}"
cli="$build/apps/ovx-vpn-cli/ovx-vpn-cli"
if [ ! -x "$cli" ]; then
  echo "ovx-vpn-cli not found at $cli (build the ovx-vpn-cli target first)" >&2
  exit 2
fi
if [ "$exchanges" -le 10 ]; then
  echo "exchanges must be more than 10" >&2
  exit 2
fi

work="$(mktemp -d)"
psk_dir="$(mktemp -d "${PSK_DIR:-$work}/psk.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" "$psk_dir"
}
trap cleanup EXIT

fp_a="$("$cli" psk-identity --out "$work/a")"
fp_b="$("$cli" psk-identity --out "$work/b")"

# One pass: both sides started afresh with `tunables` in their environment (may be empty).
run_pass() {
  local label="$1" tunables="$2" port listener connector
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  rm -f "$psk_dir"/*.psk
  env $tunables NO_COLOR=1 "$cli" psk-exchange --listen "127.0.0.1:$port" --identity "$work/a" \
    --peer-fingerprint "$fp_b" --psk-file "$psk_dir/a.psk" >"$work/listener.log" 2>&1 &
  listener=$!
  pids+=("$listener")
  for _ in $(seq 100); do
    grep -q "PSK exchange listening" "$work/listener.log" && break
    sleep 0.05
  done
  env $tunables NO_COLOR=1 "$cli" psk-exchange --connect "127.0.0.1:$port" --identity "$work/b" \
    --peer-fingerprint "$fp_a" --psk-file "$psk_dir/b.psk" --interval 86400 \
    >"$work/connector.log" 2>&1 &
  connector=$!
  pids+=("$connector")
  echo
  echo "== $label"
  local measured=0
  python3 - "$exchanges" "$listener" "$connector" "$work/listener.log" "$work/connector.log" \
    "$psk_dir" <<'PY' || measured=$?
import os, signal, sys, time

exchanges, listener, connector = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
logs = {listener: sys.argv[4], connector: sys.argv[5]}
psk_dir = sys.argv[6]
ticks = os.sysconf("SC_CLK_TCK")
marker = b"PSK exchange completed"

class Log:
    """Counts the completed exchanges in a growing log, reading only what is new."""
    def __init__(self, path):
        self.file, self.count, self.tail = open(path, "rb"), 0, b""
    def completed(self):
        data = self.tail + self.file.read()
        self.count += data.count(marker)
        self.tail = data[-(len(marker) - 1):]
        return self.count

def cpu_ms(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / ticks

def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

readers = {pid: Log(path) for pid, path in logs.items()}

def wait_for(n):
    deadline = time.monotonic() + 15
    while any(r.completed() < n for r in readers.values()):
        if time.monotonic() > deadline:
            sys.exit(f"exchange {n} did not complete within 15 s; see the logs")
        time.sleep(0.0002)

wait_for(1)  # the connecting side's first exchange runs at its start
samples = {}
started = None
for n in range(2, exchanges + 1):
    os.kill(connector, signal.SIGHUP)
    wait_for(n)
    if n == 10:
        samples[10] = {pid: (cpu_ms(pid), rss_kib(pid)) for pid in logs}
        started = time.monotonic()
samples[exchanges] = {pid: (cpu_ms(pid), rss_kib(pid)) for pid in logs}
wall = (time.monotonic() - started) * 1000.0 / (exchanges - 10)

a = open(os.path.join(psk_dir, "a.psk")).read()
b = open(os.path.join(psk_dir, "b.psk")).read()
if a != b:
    sys.exit("the two sides' key files differ after the last exchange")

print(f"{exchanges} exchanges, {wall:.2f} ms wall each after the 10th (both sides and the driver on 2 shared cores)")
print(f"{'side':<12}{'cpu ms/exch':>13}{'RSS@10 KiB':>13}{f'RSS@{exchanges} KiB':>15}{'growth KiB':>12}")
for name, pid in (("listening", listener), ("connecting", connector)):
    cpu10, rss10 = samples[10][pid]
    cpu_n, rss_n = samples[exchanges][pid]
    per = (cpu_n - cpu10) / (exchanges - 10)
    # One line per side, read again by the checks below: name, CPU ms per exchange, RSS after
    # the 10th, RSS after the last, growth (KiB).
    print(f"{name:<12}{per:>13.3f}{rss10:>13}{rss_n:>15}{rss_n - rss10:>12}")
PY
  kill "$listener" "$connector"
  wait "$listener" "$connector" || true
  return "$measured"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
run_pass "glibc malloc as shipped" "" >"$work/pass1.txt" || status=2
cat "$work/pass1.txt"
run_pass "glibc malloc without its per-thread cache" "GLIBC_TUNABLES=glibc.malloc.tcache_count=0" \
  >"$work/pass2.txt" || status=2
cat "$work/pass2.txt"
[ "$status" -eq 0 ] || { echo "a pass did not complete" >&2; exit "$status"; }
# CPU judged on the first pass, resident memory on the second (see the top of this file); a
# few pages of movement is the heap settling, more than 64 KiB is growth.
awk '$1 ~ /^(listening|connecting)$/ && $2 > 3.0 { print "CPU target missed: " $1; bad = 1 }
     END { exit bad }' "$work/pass1.txt" || status=1
awk '$1 ~ /^(listening|connecting)$/ && $5 > 64 { print "memory target missed: " $1; bad = 1 }
     END { exit bad }' "$work/pass2.txt" || status=1
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
