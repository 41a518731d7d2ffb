#!/usr/bin/env bash
# Wall time of every ovx-vpn-cli command, whole process, measured with hyperfine against
# /bin/true in the same run: what a command costs beyond starting any process on this machine
# at this moment. Target: every command's median within 3 ms of /bin/true's (goal: 1 ms).
#
# Usage: bench/cli/run.sh [build-dir] [runs] [rounds]     (defaults: build, 50, 5)
#
# The runs are split into rounds, each timing /bin/true and every command in turn, so a burst of
# load on the shared machine falls on all of them rather than on one; the times of all rounds are
# pooled. Prints one line per command (median, min, max and the median's excess over /bin/true
# in ms; user+system CPU per run in ms) and exits 1 if an excess misses the target. With valgrind
# installed, the instructions each command executes (a figure that does not depend on machine
# load) are printed as well.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-50}"
rounds="${3:-5}"
cli="$build/apps/ovx-vpn-cli/ovx-vpn-cli"
target_ms=3

if [ ! -x "$cli" ]; then
  echo "ovx-vpn-cli not found at $cli (build the ovx-vpn-cli target first)" >&2
  exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"  # register writes its file here

commands=(
  "info"
  "tunnel"
  "keygen"
  "exchange"
  "register bench-device"
  "scramble"
  "rotate"
)

# register runs as a first registration does, writing a new file: rewriting the same file in
# place every run would time the file system's flush of a truncated file at close instead.
args=(--prepare /bin/true --command-name "baseline: /bin/true" "/bin/true")
for c in "${commands[@]}"; do
  prepare=/bin/true
  [[ "$c" == register* ]] && prepare="/bin/rm -f $work/ovx-device.toml"
  args+=(--prepare "$prepare" --command-name "$c" "$cli $c")
done

per_round=$(( (runs + rounds - 1) / rounds ))
for round in $(seq "$rounds"); do
  # Outlier warnings are expected on a shared machine; the table below shows the spread anyway.
  if ! hyperfine --shell=none --warmup 3 --runs "$per_round" --style none \
         --export-json "$work/round$round.json" "${args[@]}" >/dev/null 2>"$work/hyperfine.err"; then
    cat "$work/hyperfine.err" >&2
    exit 2
  fi
done

status=0
python3 - "$target_ms" "$work"/round*.json <<'PY' || status=$?
import json, statistics, sys
target = float(sys.argv[1])
times, cpu, order = {}, {}, []
for path in sys.argv[2:]:
    for r in json.load(open(path))["results"]:
        name = r["command"]
        if name not in times:
            order.append(name)
        times.setdefault(name, []).extend(t * 1000.0 for t in r["times"])
        cpu.setdefault(name, []).append((r["user"] + r["system"]) * 1000.0)
baseline = statistics.median(times[order[0]])
failed = False
print(f"{'command':<22}{'median':>9}{'min':>9}{'max':>9}{'excess':>9}{'cpu':>9}"
      f"   (ms, {len(times[order[0]])} runs in {len(sys.argv) - 2} rounds)")
for name in order:
    t = times[name]
    median = statistics.median(t)
    excess = median - baseline
    checked = not name.startswith("baseline")
    mark = f"   over {target:g} ms" if checked and excess >= target else ""
    failed |= checked and excess >= target
    print(f"{name:<22}{median:9.2f}{min(t):9.2f}{max(t):9.2f}{excess:9.2f}"
          f"{statistics.median(cpu[name]):9.2f}{mark}")
sys.exit(1 if failed else 0)
PY

if command -v valgrind >/dev/null; then
  echo
  printf '%-22s%14s\n' "command" "instructions"
  for c in "${commands[@]}"; do
    # shellcheck disable=SC2086  # the command's words are meant to split
    count=$(valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
              "$cli" $c 2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
    printf '%-22s%14s\n' "$c" "$count"
  done
fi
exit "$status"
