# shellcheck shell=bash
# Shared pieces of the load scripts: starting servers on 127.0.0.1, running wrk, medians.
# Sourced, not run. Every process started here is recorded and ended by its own pid on exit.

set -euo pipefail

BENCH_HTTP_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO_DIR="$(cd "$BENCH_HTTP_DIR/../.." && pwd)"

# Knobs (environment): rounds per comparison, length of one wrk run, wrk threads.
ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-5s}"
THREADS="${THREADS:-2}"
WARMUP="${WARMUP:-1s}"
# Extra NAME=value words for the server's environment, e.g. to try allocator tunables:
#   SERVER_ENV="GLIBC_TUNABLES=glibc.malloc.trim_threshold=67108864"
SERVER_ENV="${SERVER_ENV:-}"
# Words that run the server, before its binary (e.g. "valgrind --tool=callgrind"); the server
# keeps the launcher's pid, so it must exec the binary in its own process.
SERVER_LAUNCHER="${SERVER_LAUNCHER:-}"

STARTED_PIDS=()
CLEANUP_COMMANDS=()
WORK_DIR="$(mktemp -d /tmp/ovx-bench.XXXXXX)"

cleanup() {
  local pid command
  for command in "${CLEANUP_COMMANDS[@]}"; do
    eval "$command" >/dev/null 2>&1 || true
  done
  for pid in "${STARTED_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${STARTED_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() {
  echo "error: $*" >&2
  exit 1
}

need_tool() {
  command -v "$1" >/dev/null 2>&1 || die "$1 is not installed"
}

# The ovx-api binary of the build directory given as $1 (default: build).
ovx_binary() {
  local build="${1:-build}"
  [[ "$build" = /* ]] || build="$REPO_DIR/$build"
  local bin="$build/apps/ovx-api/ovx-api"
  [[ -x "$bin" ]] || die "no ovx-api at $bin (build the ovx-api target first)"
  echo "$bin"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until GET <url> answers at all (any status), at most 10 s.
wait_for_http() {
  local url="$1" _
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null --max-time 1 "$url"; then return 0; fi
    sleep 0.1
  done
  die "nothing answers at $url"
}

# Starts ovx-api in its own directory under WORK_DIR (named $3, default ovx); sets OVX_PID and
# OVX_URL. Log lines go to a file, as they would in a deployment, so their cost is part of the
# figures.
start_ovx() {
  local bin="$1" master_key="${2:-}"
  local dir="$WORK_DIR/${3:-ovx}" port
  mkdir -p "$dir"
  port="$(free_port)"
  # shellcheck disable=SC2086
  (cd "$dir" && exec env $SERVER_ENV OVX_HOST=127.0.0.1 OVX_PORT="$port" OVX_DB_PATH="$dir/ovx_api.db" \
     OVX_MASTER_KEY="$master_key" NO_COLOR=1 $SERVER_LAUNCHER "$bin" >"$dir/ovx.log" 2>&1) &
  OVX_PID=$!
  [[ -z $SERVER_ENV ]] || echo "ovx-api environment: $SERVER_ENV"
  STARTED_PIDS+=("$OVX_PID")
  OVX_URL="http://127.0.0.1:$port"
  wait_for_http "$OVX_URL/status"
}

# Starts nginx from bench/http/nginx.conf with its prefix under WORK_DIR; sets NGINX_PID and
# NGINX_URL.
start_nginx() {
  local nginx="${NGINX:-/usr/sbin/nginx}" dir="$WORK_DIR/nginx" port
  [[ -x "$nginx" ]] || die "nginx not found at $nginx"
  mkdir -p "$dir/logs"
  port="$(free_port)"
  sed "s/__PORT__/$port/" "$BENCH_HTTP_DIR/nginx.conf" >"$dir/nginx.conf"
  "$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" &
  NGINX_PID=$!
  STARTED_PIDS+=("$NGINX_PID")
  NGINX_URL="http://127.0.0.1:$port"
  wait_for_http "$NGINX_URL/status"
}

# Resident memory of a process in KiB.
rss_kib() {
  awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

peak_rss_kib() {
  awk '/^VmHWM:/ {print $2}' "/proc/$1/status"
}

kib_to_mib() {
  awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'
}

# Runs wrk; extra arguments go before the URL. Prints "<req/s> <p50 ms> <p99 ms> <requests>
# <non-2xx>", parsed from wrk's report (kept in WORK_DIR/last_wrk.txt).
run_wrk() {
  local conns="$1" duration="$2" url="$3"
  shift 3
  local out="$WORK_DIR/last_wrk.txt"
  # wrk's own CPU seconds (user + system) go to WORK_DIR/last_wrk_cpu, for scripts that report
  # the client's share of the two cores.
  local timed=()
  [[ -x /usr/bin/time ]] && timed=(/usr/bin/time -f '%U %S' -o "$WORK_DIR/last_wrk_cpu")
  "${timed[@]}" wrk -t"$THREADS" -c"$conns" -d"$duration" --latency "$@" "$url" >"$out" 2>&1 ||
    die "wrk failed: $(cat "$out")"
  awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/)  return substr(v, 1, length(v) - 1) * 1000
      return v + 0
    }
    /Requests\/sec:/           { rps = $2 }
    /^ +50%/                   { p50 = ms($2) }
    /^ +99%/                   { p99 = ms($2) }
    / requests in /            { total = $1 }
    /Non-2xx or 3xx responses/ { bad = $NF }
    /Socket errors/            { errors = $0 }
    END {
      printf "%.0f %.2f %.2f %d %d\n", rps, p50, p99, total, bad + 0
      if (errors != "") print errors > "/dev/stderr"
    }' "$out"
}

# Median of the numbers given as arguments.
median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
    if (NR % 2) printf "%s", v[(NR + 1) / 2]; else printf "%.2f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}

# Under callgrind (SERVER_LAUNCHER): the instructions counted since the last zeroing, written to
# dump number $2 of output prefix $1 by the process $3 (default: OVX_PID, the ovx-api started).
dump_instructions() {
  local out="$1.$2" _
  callgrind_control -d "${3:-$OVX_PID}" >/dev/null 2>&1
  for _ in $(seq 1 100); do
    if grep -q '^summary:' "$out" 2>/dev/null; then
      awk '/^summary:/ {print $2}' "$out"
      return 0
    fi
    sleep 0.1
  done
  die "callgrind wrote no dump to $out"
}

machine_load() {
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
}

# Issues an API key of the given tier through POST /admin/keys and prints it.
issue_key() {
  local master_key="$1" tier="$2" answer
  answer="$(curl -s --max-time 5 -X POST -H "x-master-key: $master_key" \
    -H 'content-type: application/json' -d "{\"name\":\"bench\",\"tier\":\"$tier\"}" \
    "$OVX_URL/admin/keys")"
  python3 -c 'import json, sys; print(json.loads(sys.argv[1])["key"])' "$answer" 2>/dev/null ||
    die "issuing a key failed: $answer"
}

# Requests counted in the key store so far (all keys, all days).
counted_requests() {
  sqlite3 -cmd '.timeout 5000' "$WORK_DIR/ovx/ovx_api.db" \
    'SELECT COALESCE(SUM(request_count), 0) FROM daily_usage;'
}

# One field of /proc/<pid>/io (syscw, wchar, ...).
proc_io() {
  awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/io"
}

# CPU time (user + system, in clock ticks) used so far by a process and its direct children
# (nginx's workers are children of its master).
cpu_ticks() {
  local pid total=0 t
  for pid in "$1" $(pgrep -P "$1" || true); do
    t="$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)"
    total=$((total + t))
  done
  echo "$total"
}

# Microseconds of CPU per request of the last wrk run, given its request count.
wrk_cpu_us_per_request() {
  awk -v n="$1" 'NR == 1 && NF == 2 { if (n > 0) printf "%.1f", ($1 + $2) * 1e6 / n; else print "n/a"; found = 1 }
    END { if (!found) print "n/a" }' "$WORK_DIR/last_wrk_cpu" 2>/dev/null || echo "n/a"
}

# Microseconds of CPU per request from a tick delta and a request count.
cpu_us_per_request() {
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "n/a" }'
}

# Two loads on one server (OVX_PID; or on two, PID_A and PID_B, when set) in ROUNDS rounds, the
# order flipped each round so that a drift of the machine falls on both alike. The caller defines measure_a and measure_b, each
# running one wrk and printing what run_wrk prints; $1 and $3 label them, $2 and $4 say what
# their answers must be (2xx or 404). Prints a line per run and sets COMPARE_A and COMPARE_B
# (median req/s), COMPARE_RATIO (median of the rounds' own a/b ratios), COMPARE_A_CPU and
# COMPARE_B_CPU (median CPU microseconds per request).
compare_alternating() {
  local labels=("$1" "$3") expects=("$2" "$4") rates=("" "") cpus=("" "") last=(0 0)
  local round_ratios="" round order which rps p50 p99 total bad ticks cpu pid
  local pids=("${PID_A:-$OVX_PID}" "${PID_B:-$OVX_PID}")
  for round in $(seq 1 "$ROUNDS"); do
    if ((round % 2)); then order="1 0"; else order="0 1"; fi
    for which in $order; do
      pid="${pids[which]}"
      ticks="$(cpu_ticks "$pid")"
      if ((which == 0)); then
        read -r rps p50 p99 total bad < <(measure_a)
      else
        read -r rps p50 p99 total bad < <(measure_b)
      fi
      if [[ ${expects[which]} == 404 ]]; then
        ((bad == total)) || echo "warning: $((total - bad)) answers to ${labels[which]} were not 404" >&2
      else
        ((bad == 0)) || echo "warning: $bad of $total answers to ${labels[which]} were not 2xx" >&2
      fi
      cpu="$(cpu_us_per_request $(($(cpu_ticks "$pid") - ticks)) "$total")"
      rates[which]+="$rps " cpus[which]+="$cpu " last[which]="$rps"
      printf 'round %d  %-26s %8s req/s  p50 %6s ms  p99 %6s ms  CPU %5s us/req\n' "$round" \
        "${labels[which]}" "$rps" "$p50" "$p99" "$cpu"
    done
    round_ratios+="$(ratio "${last[0]}" "${last[1]}") "
  done
  # shellcheck disable=SC2086,SC2034  # (read by the scripts that source this file)
  COMPARE_A="$(median ${rates[0]})" COMPARE_B="$(median ${rates[1]})" COMPARE_RATIO="$(median $round_ratios)"
  # shellcheck disable=SC2086,SC2034
  COMPARE_A_CPU="$(median ${cpus[0]})" COMPARE_B_CPU="$(median ${cpus[1]})"
}

# Writes a complete config.toml where start_ovx "$1" runs the server, with the extra [server]
# lines given as $2 (address, port, database and master key still come from the environment).
write_ovx_config() {
  local dir="$WORK_DIR/$1"
  mkdir -p "$dir"
  cat >"$dir/config.toml" <<CONFIG
[server]
host = "127.0.0.1"
port = 8080
$2

[database]
path = "ovx_api.db"

[rate_limit]
free_rpm = 10
pro_rpm = 100
enterprise_rpm = 1000
free_daily = 100
pro_daily = 10000
enterprise_daily = 0

[auth]
master_key = ""
CONFIG
}
