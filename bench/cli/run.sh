#!/usr/bin/env bash
# Wall time of every ovx-vpn-cli command, whole process, measured with hyperfine.
# Target: median under 10 ms for each command.
#
# Usage: bench/cli/run.sh [build-dir] [runs]     (defaults: build, 50)
#
# Prints one line per command (median, mean, min, max in ms; user+system CPU in ms) and exits 1
# if a median misses the target. /bin/true is measured alongside as the cost of starting any
# process on this machine at this moment: on a busy machine it shows how much of the time is
# queueing rather than work. With valgrind installed, the instructions each command executes
# (a figure that does not depend on machine load) are printed as well.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-50}"
cli="$build/apps/ovx-vpn-cli/ovx-vpn-cli"
target_ms=10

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

args=(--command-name "baseline: /bin/true" "/bin/true")
for c in "${commands[@]}"; do args+=(--command-name "$c" "$cli $c"); done

# Outlier warnings are expected on a shared machine; the table below shows the spread anyway.
if ! hyperfine --shell=none --warmup 5 --runs "$runs" --style none \
       --export-json "$work/result.json" "${args[@]}" >/dev/null 2>"$work/hyperfine.err"; then
  cat "$work/hyperfine.err" >&2
  exit 2
fi

status=0
python3 - "$work/result.json" "$target_ms" <<'PY' || status=$?
import json, sys
results = json.load(open(sys.argv[1]))["results"]
target = float(sys.argv[2])
failed = False
print(f"{'command':<22}{'median':>9}{'mean':>9}{'min':>9}{'max':>9}{'cpu':>9}"
      f"   (ms, {len(results[0]['times'])} runs)")
for r in results:
    ms = lambda v: v * 1000.0
    median = ms(r["median"])
    checked = not r["command"].startswith("baseline")
    mark = f"   over {target:g} ms" if checked and median >= target else ""
    failed |= checked and median >= target
    cpu = ms(r["user"] + r["system"])
    print(f"{r['command']:<22}{median:9.2f}{ms(r['mean']):9.2f}{ms(r['min']):9.2f}"
          f"{ms(r['max']):9.2f}{cpu:9.2f}{mark}")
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
