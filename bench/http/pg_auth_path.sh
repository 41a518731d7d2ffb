#!/usr/bin/env bash
# The authenticated path on the two key stores: GET /nonexistent with enterprise keys (looked
# up, stamped, counted, answered 404) on one server using PostgreSQL and one using SQLite, and
# GET /status (no store work), measured in alternating rounds in one run. PostgreSQL, wrk and the
# servers share the machine, so CPU per request is reported for every process involved: the
# server, all PostgreSQL processes, and wrk.
#
# PostgreSQL runs from its own initdb in the work directory with the server's defaults (fsync
# and synchronous_commit on: every commit waits for the disk), on loopback TCP, with
# pg_stat_statements loaded; the server logs in as its own role `ovx`, so the statements and
# COMMITs it ran are read from pg_stat_statements by that role. The SQLite store's commits come
# from its /metrics (batches); its statements per request from bench/http/auth_path.sh (uprobe).
#
# Usage: bench/http/pg_auth_path.sh [build-dir]     (default build-dir: build)
# Environment: ROUNDS (3), DURATION (5s), THREADS (2), CONNS (64), KEYS (1: every request with
# one key; N: wrk rotates over N keys of each store), PG_BIN (/usr/lib/postgresql/15/bin).
# Example: ROUNDS=5 DURATION=4s bench/http/pg_auth_path.sh build; KEYS=8 ... for several keys.

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool wrk
need_tool curl
need_tool sqlite3
CONNS="${CONNS:-64}"
KEYS="${KEYS:-1}"
PG_BIN="${PG_BIN:-/usr/lib/postgresql/15/bin}"
BIN="$(ovx_binary "${1:-build}")"
[[ -x $PG_BIN/pg_ctl ]] || die "PostgreSQL 15 is not installed ($PG_BIN/pg_ctl)"

# PostgreSQL refuses to run as root: as root, its directory and processes belong to `postgres`.
AS_PG=()
PG_DIR="$WORK_DIR/pg"
mkdir -p "$PG_DIR"
if [[ $(id -u) == 0 ]]; then
  chmod 755 "$WORK_DIR"
  chown postgres: "$PG_DIR"
  AS_PG=(runuser -u postgres --)
fi
PG_PORT="$(free_port)"
"${AS_PG[@]}" "$PG_BIN/initdb" -D "$PG_DIR/data" -U postgres -A trust -E UTF8 --locale=C >"$WORK_DIR/initdb.log" 2>&1 ||
  die "initdb failed: $(cat "$WORK_DIR/initdb.log")"
"${AS_PG[@]}" "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w \
  -o "-k $PG_DIR -p $PG_PORT -c listen_addresses=127.0.0.1 -c shared_preload_libraries=pg_stat_statements" \
  start >/dev/null || die "PostgreSQL did not start: $(cat "$PG_DIR/server.log")"
CLEANUP_COMMANDS+=("${AS_PG[*]} $PG_BIN/pg_ctl -D $PG_DIR/data -m fast -w stop")
PG_PID="$(head -1 "$PG_DIR/data/postmaster.pid")"
psql_ovx() { "${AS_PG[@]}" psql -h "$PG_DIR" -p "$PG_PORT" -U postgres -d "${PSQL_DB:-ovx}" -Atq "$@"; }
PSQL_DB=postgres psql_ovx -c "CREATE ROLE ovx LOGIN" -c "CREATE DATABASE ovx OWNER ovx"
psql_ovx -c "CREATE EXTENSION pg_stat_statements"
PG_URL="postgresql://ovx@127.0.0.1:$PG_PORT/ovx"

MASTER_KEY="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"

# Starts a server in WORK_DIR/<name> with extra NAME=value words; prints "<pid> <url> <metrics>".
start_server() {
  local dir="$WORK_DIR/$1" port metrics
  shift
  mkdir -p "$dir"
  port="$(free_port)"
  metrics="$(free_port)"
  (cd "$dir" && exec env OVX_HOST=127.0.0.1 OVX_PORT="$port" OVX_DB_PATH="$dir/ovx_api.db" \
     OVX_METRICS_ADDR="127.0.0.1:$metrics" OVX_MASTER_KEY="$MASTER_KEY" NO_COLOR=1 "$@" "$BIN" \
     >"$dir/ovx.log" 2>&1) &
  echo "$! http://127.0.0.1:$port http://127.0.0.1:$metrics/metrics"
}

read -r LITE_PID LITE_URL LITE_METRICS < <(start_server sqlite)
STARTED_PIDS+=("$LITE_PID")
read -r PGS_PID PGS_URL _ < <(start_server postgres OVX_DATABASE_URL="$PG_URL")
STARTED_PIDS+=("$PGS_PID")
wait_for_http "$LITE_URL/status"
wait_for_http "$PGS_URL/status"

# Issues KEYS keys through the server at $1 and writes a wrk script to $2 that rotates over them.
keys_script() {
  local url="$1" script="$2" key status _
  echo "local keys = {" >"$script"
  for _ in $(seq 1 "$KEYS"); do
    key="$(OVX_URL="$url" issue_key "$MASTER_KEY" enterprise)"
    status="$(curl -s -o /dev/null -w '%{http_code}' -H "x-api-key: $key" "$url/nonexistent")"
    [[ $status == 404 ]] || die "GET $url/nonexistent with the key answered $status, not 404"
    echo "  \"$key\"," >>"$script"
  done
  cat >>"$script" <<'EOF'
}
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/nonexistent", {["x-api-key"] = keys[n % #keys + 1]})
end
EOF
}
keys_script "$LITE_URL" "$WORK_DIR/sqlite_keys.lua"
keys_script "$PGS_URL" "$WORK_DIR/postgres_keys.lua"

# CPU ticks of every PostgreSQL process (the postmaster's children are the sessions).
pg_ticks() { cpu_ticks "$PG_PID"; }
pg_counted() { psql_ovx -c "SELECT COALESCE(sum(request_count), 0) FROM daily_usage"; }
lite_counted() {
  sqlite3 -cmd '.timeout 5000' "$WORK_DIR/sqlite/ovx_api.db" 'SELECT COALESCE(SUM(request_count), 0) FROM daily_usage;'
}
# "<statements> <commits>" the server's role has run so far, COMMITs included in the statements.
pg_statements() {
  psql_ovx -F ' ' -c "SELECT COALESCE(sum(calls), 0), COALESCE(sum(calls) FILTER (WHERE query = 'COMMIT'), 0)
    FROM pg_stat_statements WHERE userid = 'ovx'::regrole"
}
metric() { curl -s --max-time 2 "$1" | awk -v m="$2" '$1 == m {print $2}'; }

echo "== authenticated /nonexistent: PostgreSQL store vs SQLite store vs /status" \
  "(wrk -t$THREADS -c$CONNS -d$DURATION, $KEYS key(s), $ROUNDS rounds) =="
echo "before: $(machine_load)"
run_wrk "$CONNS" "$WARMUP" "$LITE_URL/nonexistent" -s "$WORK_DIR/sqlite_keys.lua" >/dev/null
run_wrk "$CONNS" "$WARMUP" "$PGS_URL/nonexistent" -s "$WORK_DIR/postgres_keys.lua" >/dev/null
run_wrk "$CONNS" "$WARMUP" "$LITE_URL/status" >/dev/null

pg_rates="" lite_rates="" status_rates=""
pg_cpus="" pg_db_cpus="" pg_wrk_cpus="" lite_cpus="" lite_wrk_cpus="" status_cpus="" status_wrk_cpus=""
pg_total=0 pg_counted_all=0 pg_statements_all=0 pg_commits=0
lite_counted_all=0 lite_commits=0
orders=("pg lite status" "lite status pg" "status pg lite")
for round in $(seq 1 "$ROUNDS"); do
  for what in ${orders[$(((round - 1) % 3))]}; do
    case $what in
      pg)
        ticks="$(cpu_ticks "$PGS_PID")" db_ticks="$(pg_ticks)" counted="$(pg_counted)"
        read -r statements commits < <(pg_statements)
        read -r rps p50 p99 total _ < <(run_wrk "$CONNS" "$DURATION" "$PGS_URL/nonexistent" -s "$WORK_DIR/postgres_keys.lua")
        wrk_cpu="$(wrk_cpu_us_per_request "$total")"
        sleep 0.2
        n=$(($(pg_counted) - counted))
        read -r statements_after commits_after < <(pg_statements)
        statements=$((statements_after - statements)) commits=$((commits_after - commits))
        cpu="$(cpu_us_per_request $(($(cpu_ticks "$PGS_PID") - ticks)) "$n")"
        db_cpu="$(cpu_us_per_request $(($(pg_ticks) - db_ticks)) "$n")"
        pg_rates+="$rps " pg_cpus+="$cpu " pg_db_cpus+="$db_cpu " pg_wrk_cpus+="$wrk_cpu "
        pg_total=$((pg_total + total)) pg_counted_all=$((pg_counted_all + n))
        pg_statements_all=$((pg_statements_all + statements)) pg_commits=$((pg_commits + commits))
        printf 'round %d  PostgreSQL store  %8s req/s  p50 %6s ms  p99 %6s ms  CPU/req ovx-api %5s us, postgres %5s us, wrk %5s us  counted %d, %d statements, %d commits\n' \
          "$round" "$rps" "$p50" "$p99" "$cpu" "$db_cpu" "$wrk_cpu" "$n" "$statements" "$commits"
        ;;
      lite)
        ticks="$(cpu_ticks "$LITE_PID")" counted="$(lite_counted)" batches="$(metric "$LITE_METRICS" ovx_store_batches_total)"
        read -r rps p50 p99 total _ < <(run_wrk "$CONNS" "$DURATION" "$LITE_URL/nonexistent" -s "$WORK_DIR/sqlite_keys.lua")
        wrk_cpu="$(wrk_cpu_us_per_request "$total")"
        sleep 0.2
        n=$(($(lite_counted) - counted))
        commits=$(($(metric "$LITE_METRICS" ovx_store_batches_total) - batches))
        cpu="$(cpu_us_per_request $(($(cpu_ticks "$LITE_PID") - ticks)) "$n")"
        lite_rates+="$rps " lite_cpus+="$cpu " lite_wrk_cpus+="$wrk_cpu "
        lite_counted_all=$((lite_counted_all + n)) lite_commits=$((lite_commits + commits))
        printf 'round %d  SQLite store      %8s req/s  p50 %6s ms  p99 %6s ms  CPU/req ovx-api %5s us, wrk %5s us  counted %d, %d commits\n' \
          "$round" "$rps" "$p50" "$p99" "$cpu" "$wrk_cpu" "$n" "$commits"
        ;;
      status)
        ticks="$(cpu_ticks "$LITE_PID")"
        read -r rps p50 p99 total _ < <(run_wrk "$CONNS" "$DURATION" "$LITE_URL/status")
        wrk_cpu="$(wrk_cpu_us_per_request "$total")"
        cpu="$(cpu_us_per_request $(($(cpu_ticks "$LITE_PID") - ticks)) "$total")"
        status_rates+="$rps " status_cpus+="$cpu " status_wrk_cpus+="$wrk_cpu "
        printf 'round %d  /status           %8s req/s  p50 %6s ms  p99 %6s ms  CPU/req ovx-api %5s us, wrk %5s us\n' \
          "$round" "$rps" "$p50" "$p99" "$cpu" "$wrk_cpu"
        ;;
    esac
  done
done
echo "after: $(machine_load)"

# shellcheck disable=SC2086
pg="$(median $pg_rates)" lite="$(median $lite_rates)" plain="$(median $status_rates)"
echo "-- medians --"
echo "c=$CONNS, $KEYS key(s)  PostgreSQL store $pg req/s, SQLite store $lite req/s, /status $plain req/s"
echo "ratio PostgreSQL/SQLite $(ratio "$pg" "$lite") (target >= 0.50, goal 0.80); PostgreSQL//status $(ratio "$pg" "$plain"); SQLite//status $(ratio "$lite" "$plain")"
# shellcheck disable=SC2086
echo "CPU per request: PostgreSQL store: ovx-api $(median $pg_cpus) us + postgres $(median $pg_db_cpus) us + wrk $(median $pg_wrk_cpus) us;" \
  "SQLite store: ovx-api $(median $lite_cpus) us + wrk $(median $lite_wrk_cpus) us; /status: ovx-api $(median $status_cpus) us + wrk $(median $status_wrk_cpus) us"
echo "PostgreSQL store: $pg_counted_all requests counted for $pg_total answered;" \
  "$(ratio "$pg_statements_all" "$pg_counted_all") statements per request (BEGIN, lookup+stamp, count, COMMIT per key and batch);" \
  "$(ratio "$pg_commits" "$pg_counted_all") commits per request ($(ratio "$pg_counted_all" "$pg_commits") requests per commit)"
echo "SQLite store: $(ratio "$lite_commits" "$lite_counted_all") commits per request ($(ratio "$lite_counted_all" "$lite_commits") requests per commit);" \
  "statements per request: PROBE=1 bench/http/auth_path.sh"
