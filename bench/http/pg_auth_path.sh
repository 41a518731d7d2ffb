#!/usr/bin/env bash
# The authenticated path on the two key stores: GET /nonexistent with an enterprise key (looked
# up, stamped, counted, answered 404) on one server using PostgreSQL and one using SQLite, and
# GET /status (no store work), measured in alternating rounds in one run. PostgreSQL, wrk and the
# servers share the machine, so CPU per request is reported for every process involved, and the
# store's statements and commits per request are read from PostgreSQL's own statistics.
#
# Usage: bench/http/pg_auth_path.sh [build-dir]     (default build-dir: build)
# Environment: ROUNDS (3), DURATION (5s), THREADS (2), CONNS (64), PG_BIN.

# shellcheck source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_tool wrk
need_tool curl
need_tool sqlite3
CONNS="${CONNS:-64}"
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
# Server defaults otherwise (fsync and synchronous_commit on): the store's commits are durable.
"${AS_PG[@]}" "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w \
  -o "-k $PG_DIR -p $PG_PORT -c listen_addresses=127.0.0.1" start >/dev/null ||
  die "PostgreSQL did not start: $(cat "$PG_DIR/server.log")"
CLEANUP_COMMANDS+=("${AS_PG[*]} $PG_BIN/pg_ctl -D $PG_DIR/data -m fast -w stop")
PG_PID="$(head -1 "$PG_DIR/data/postmaster.pid")"
psql_ovx() { "${AS_PG[@]}" psql -h "$PG_DIR" -p "$PG_PORT" -U postgres -d "${PSQL_DB:-ovx}" -Atq "$@"; }
PSQL_DB=postgres psql_ovx -c "CREATE DATABASE ovx"
PG_URL="postgresql://postgres@127.0.0.1:$PG_PORT/ovx"

MASTER_KEY="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"

# Starts a server in WORK_DIR/<name> with extra NAME=value words; prints "<pid> <url>".
start_server() {
  local name="$1" dir="$WORK_DIR/$1" port
  shift
  mkdir -p "$dir"
  port="$(free_port)"
  (cd "$dir" && exec env OVX_HOST=127.0.0.1 OVX_PORT="$port" OVX_DB_PATH="$dir/ovx_api.db" \
     OVX_MASTER_KEY="$MASTER_KEY" NO_COLOR=1 "$@" "$BIN" >"$dir/ovx.log" 2>&1) &
  echo "$! http://127.0.0.1:$port"
}

read -r LITE_PID LITE_URL < <(start_server sqlite)
STARTED_PIDS+=("$LITE_PID")
read -r PGS_PID PGS_URL < <(start_server postgres OVX_DATABASE_URL="$PG_URL")
STARTED_PIDS+=("$PGS_PID")
wait_for_http "$LITE_URL/status"
wait_for_http "$PGS_URL/status"

issue_on() {
  OVX_URL="$1" issue_key "$MASTER_KEY" enterprise
}
LITE_KEY="$(issue_on "$LITE_URL")"
PG_KEY="$(issue_on "$PGS_URL")"
for pair in "$LITE_URL $LITE_KEY" "$PGS_URL $PG_KEY"; do
  read -r url key <<<"$pair"
  status="$(curl -s -o /dev/null -w '%{http_code}' -H "x-api-key: $key" "$url/nonexistent")"
  [[ $status == 404 ]] || die "GET $url/nonexistent with the key answered $status, not 404"
done

# CPU ticks of every PostgreSQL process (the postmaster's children are the sessions).
pg_ticks() { cpu_ticks "$PG_PID"; }
pg_counted() { psql_ovx -c "SELECT COALESCE(sum(request_count), 0) FROM daily_usage"; }
lite_counted() {
  sqlite3 -cmd '.timeout 5000' "$WORK_DIR/sqlite/ovx_api.db" 'SELECT COALESCE(SUM(request_count), 0) FROM daily_usage;'
}
pg_xacts() { psql_ovx -c "SELECT xact_commit FROM pg_stat_database WHERE datname = 'ovx'"; }

echo "== authenticated /nonexistent: PostgreSQL store vs SQLite store vs /status (wrk -t$THREADS -c$CONNS -d$DURATION, $ROUNDS rounds) =="
echo "before: $(machine_load)"
for url_key in "$LITE_URL $LITE_KEY" "$PGS_URL $PG_KEY"; do
  read -r url key <<<"$url_key"
  run_wrk "$CONNS" "$WARMUP" "$url/nonexistent" -H "x-api-key: $key" >/dev/null
done
run_wrk "$CONNS" "$WARMUP" "$LITE_URL/status" >/dev/null

pg_rates="" lite_rates="" status_rates="" pg_cpus="" pg_db_cpus="" lite_cpus="" status_cpus=""
pg_total=0 pg_counted_all=0 pg_commits=0
orders=("pg lite status" "lite status pg" "status pg lite")
for round in $(seq 1 "$ROUNDS"); do
  for what in ${orders[$(((round - 1) % 3))]}; do
    case $what in
      pg)
        ticks="$(cpu_ticks "$PGS_PID")" db_ticks="$(pg_ticks)" counted="$(pg_counted)" xacts="$(pg_xacts)"
        read -r rps p50 p99 total bad < <(run_wrk "$CONNS" "$DURATION" "$PGS_URL/nonexistent" -H "x-api-key: $PG_KEY")
        sleep 0.2
        n=$(($(pg_counted) - counted))
        commits=$(($(pg_xacts) - xacts))
        cpu="$(cpu_us_per_request $(($(cpu_ticks "$PGS_PID") - ticks)) "$n")"
        db_cpu="$(cpu_us_per_request $(($(pg_ticks) - db_ticks)) "$n")"
        pg_rates+="$rps " pg_cpus+="$cpu " pg_db_cpus+="$db_cpu "
        pg_total=$((pg_total + total)) pg_counted_all=$((pg_counted_all + n)) pg_commits=$((pg_commits + commits))
        printf 'round %d  PostgreSQL store  %8s req/s  p50 %6s ms  p99 %6s ms  CPU ovx-api %5s us/req, postgres %5s us/req  counted %d, %d commits\n' \
          "$round" "$rps" "$p50" "$p99" "$cpu" "$db_cpu" "$n" "$commits"
        ;;
      lite)
        ticks="$(cpu_ticks "$LITE_PID")" counted="$(lite_counted)"
        read -r rps p50 p99 total bad < <(run_wrk "$CONNS" "$DURATION" "$LITE_URL/nonexistent" -H "x-api-key: $LITE_KEY")
        sleep 0.2
        n=$(($(lite_counted) - counted))
        cpu="$(cpu_us_per_request $(($(cpu_ticks "$LITE_PID") - ticks)) "$n")"
        lite_rates+="$rps " lite_cpus+="$cpu "
        printf 'round %d  SQLite store      %8s req/s  p50 %6s ms  p99 %6s ms  CPU ovx-api %5s us/req  counted %d\n' \
          "$round" "$rps" "$p50" "$p99" "$cpu" "$n"
        ;;
      status)
        ticks="$(cpu_ticks "$LITE_PID")"
        read -r rps p50 p99 total bad < <(run_wrk "$CONNS" "$DURATION" "$LITE_URL/status")
        cpu="$(cpu_us_per_request $(($(cpu_ticks "$LITE_PID") - ticks)) "$total")"
        status_rates+="$rps " status_cpus+="$cpu "
        printf 'round %d  /status           %8s req/s  p50 %6s ms  p99 %6s ms  CPU ovx-api %5s us/req\n' \
          "$round" "$rps" "$p50" "$p99" "$cpu"
        ;;
    esac
  done
done
echo "after: $(machine_load)"

# shellcheck disable=SC2086
pg="$(median $pg_rates)" lite="$(median $lite_rates)" plain="$(median $status_rates)"
echo "-- medians --"
echo "c=$CONNS  PostgreSQL store $pg req/s, SQLite store $lite req/s, /status $plain req/s"
echo "ratio PostgreSQL/SQLite $(ratio "$pg" "$lite") (target >= 0.50, goal 0.80); PostgreSQL//status $(ratio "$pg" "$plain")"
# shellcheck disable=SC2086
echo "CPU per request: PostgreSQL store: ovx-api $(median $pg_cpus) us + postgres $(median $pg_db_cpus) us;" \
  "SQLite store: ovx-api $(median $lite_cpus) us; /status: ovx-api $(median $status_cpus) us"
echo "PostgreSQL store: $pg_counted_all requests counted for $pg_total answered; 2 statements per request" \
  "(lookup+stamp, count upsert); $(ratio "$pg_commits" "$pg_counted_all") commits per request" \
  "($(ratio "$pg_counted_all" "$pg_commits") requests per commit)"
