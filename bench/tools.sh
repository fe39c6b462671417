#!/usr/bin/env bash
# Maintenance tools on generated billing data: slinkaudit on 10,000 and 100,000 links and
# billaudit on 100,000 invoices, on MariaDB and PostgreSQL.  Each tool is set beside the
# server's command-line client replaying, in one session, the statements the tool logged, on
# the same data: the ratio is the cost of the tool and its database layer over the bare client.
# A first run of the tool on fresh data logs the statements (and leaves the data as every later
# run finds it); then client and tool run in turn, client-tool-tool-client, and the ratio is
# that of their summed wall times, so that a drift of the machine's load weighs on both alike;
# WYN_BENCH_ROUNDS (1) repeats that many times.  Times shown are those of one run.
# cpu is user + system time of the tool or client process per statement.  The last lines give
# slinkaudit's growth from 10,000 to 100,000 links on each server, and the client's on the same
# statements (ten times as many): a load that changed between the two shows in both.
# Needs the servers of scripts/servers (WYN_TEST_* in the environment, as scripts/bench.sh
# exports them) and the programs in $WYN_BUILD_DIR/bin.
#   bench/tools.sh [slinkaudit|billaudit] [mysql|postgres]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${WYN_BUILD_DIR:-$top/build-bench}/bin
schema=$top/sim/schema
only_tool=${1:-}
only_server=${2:-}
rounds=${WYN_BENCH_ROUNDS:-1}
work=$(mktemp -d /tmp/wyn_bench_tools_XXXXXX)
trap 'rm -rf "$work"' EXIT
db=wyn_bench_tools_$$

export MYSQL_PWD=${WYN_TEST_MYSQL_PASSWORD:-}
export PGPASSWORD=${WYN_TEST_PG_PASSWORD:-}
export PGOPTIONS="-c client_min_messages=warning"
my_cmd=(mariadb --no-defaults -S "${WYN_TEST_MYSQL_SOCKET:-}" -u "${WYN_TEST_MYSQL_USER:-}")
pg_cmd=(psql -X -q -v ON_ERROR_STOP=1 -h "${WYN_TEST_PG_HOST:-}" -p "${WYN_TEST_PG_PORT:-}"
    -U "${WYN_TEST_PG_USER:-}")
my() { "${my_cmd[@]}" "$@"; }
pg() { "${pg_cmd[@]}" "$@"; }

# fresh_db SERVER GEN_ARGS...: the scratch database with the schema and the generated data.
fresh_db() {
    local server=$1
    shift
    "$schema/gen_data.py" "$@" >"$work/data.sql"
    if [ "$server" = mysql ]; then
        my -e "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db"
        my "$db" <"$schema/mysql.sql"
        my "$db" <"$work/data.sql"
        my "$db" -e "ANALYZE TABLE periodic_service_links, service_links, accounts, blocks_info, invoices, invoice_entry" >/dev/null
    else
        pg -d postgres -c "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db"
        pg -d "$db" -f "$schema/postgres.sql"
        pg -d "$db" -f "$work/data.sql"
        pg -d "$db" -c "ANALYZE"
    fi
}

write_config() {
    local server=$1
    {
        echo "database=$db"
        echo "dbcount=4"
        echo "dbcount_sys=4"
        if [ "$server" = mysql ]; then
            echo "database_type=mysql"
            echo "database_login=$WYN_TEST_MYSQL_USER"
            echo "database_password=$WYN_TEST_MYSQL_PASSWORD"
            echo "database_sock_path=$WYN_TEST_MYSQL_SOCKET"
        else
            echo "database_type=postgres"
            echo "database_login=$WYN_TEST_PG_USER"
            echo "database_password=$WYN_TEST_PG_PASSWORD"
            echo "database_host=$WYN_TEST_PG_HOST"
            echo "database_port=$WYN_TEST_PG_PORT"
        fi
    } >"$work/wyn5.cfg"
}

# Wall seconds, CPU seconds (user + system) and peak resident kilobytes of a command,
# "S CPU KB", from GNU time.
timed() {
    /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
        { cat "$work/stderr" >&2; return 1; }
    awk '{ print $1, $2 + $3, $4 }' "$work/time"
}

# Sums of "S CPU KB" lines: total seconds, total CPU, largest KB.
sum_runs() {
    awk '{ s += $1; c += $2; if ($3 > k) k = $3 } END { print s, c, k }'
}

declare -A growth client_growth

# bench SERVER TOOL LABEL GEN_ARGS... -- TOOL_ARGS...
bench() {
    local server=$1 tool=$2 label=$3
    shift 3
    local gen=() args=()
    while [ "$1" != -- ]; do gen+=("$1"); shift; done
    shift
    args=("$@")
    fresh_db "$server" "${gen[@]}"
    write_config "$server"
    rm -f "$work/tool.log"
    timed "$bin/$tool" -c "$work/wyn5.cfg" -l "$work/tool.log" "${args[@]}" >/dev/null
    # The statements the tool ran, in order, from its debug log.
    sed -n -e 's/^.* SQL SELECT query: \(.*\)$/\1;/p' -e 's/^.* SQL query: \(.*\)$/\1;/p' \
        "$work/tool.log" >"$work/replay.sql"
    local count
    count=$(wc -l <"$work/replay.sql")
    run_client() {
        if [ "$server" = mysql ]; then
            timed "${my_cmd[@]}" "$db" -e "source $work/replay.sql"
        else
            timed "${pg_cmd[@]}" -d "$db" -f "$work/replay.sql"
        fi
    }
    run_tool() {
        rm -f "$work/tool.log"
        timed "$bin/$tool" -c "$work/wyn5.cfg" -l "$work/tool.log" "${args[@]}"
    }
    : >"$work/client.runs"
    : >"$work/tool.runs"
    local round
    for ((round = 0; round < rounds; ++round)); do
        run_client >>"$work/client.runs"
        run_tool >>"$work/tool.runs"
        run_tool >>"$work/tool.runs"
        run_client >>"$work/client.runs"
    done
    read -r tool_s tool_cpu tool_kb < <(sum_runs <"$work/tool.runs")
    read -r cli_s cli_cpu cli_kb < <(sum_runs <"$work/client.runs")
    growth[$server $label]=$tool_s
    client_growth[$server $label]=$cli_s
    awk -v l="$label" -v s="$server" -v n="$count" -v r=$((2 * rounds)) -v ts="$tool_s" \
        -v tc="$tool_cpu" -v tk="$tool_kb" -v cs="$cli_s" -v cc="$cli_cpu" -v ck="$cli_kb" 'BEGIN {
        printf "%-24s %-8s %7d stmts  tool %6.2f s %5.1f us/stmt cpu %6d KB" \
            "  client %6.2f s %5.1f us/stmt cpu %6d KB  ratio %.2f\n",
            l, s, n, ts / r, (n > 0 ? tc * 1e6 / r / n : 0), tk, cs / r,
            (n > 0 ? cc * 1e6 / r / n : 0), ck, (cs > 0 ? ts / cs : 0) }'
}

for server in mysql postgres; do
    [ -z "$only_server" ] || [ "$only_server" = "$server" ] || continue
    if [ -z "$only_tool" ] || [ "$only_tool" = slinkaudit ]; then
        bench "$server" slinkaudit "slinkaudit 10k links" --links 10000 -- -f -a -p
        bench "$server" slinkaudit "slinkaudit 100k links" --links 100000 -- -f -a -p
    fi
    if [ -z "$only_tool" ] || [ "$only_tool" = billaudit ]; then
        bench "$server" billaudit "billaudit 100k invoices" --invoices 100000 -- -f -s 1 -e 2000000000
    fi
done
for server in mysql postgres; do
    small=${growth[$server slinkaudit 10k links]:-}
    large=${growth[$server slinkaudit 100k links]:-}
    [ -n "$small" ] && [ -n "$large" ] || continue
    awk -v s="$server" -v a="$small" -v b="$large" \
        -v ca="${client_growth[$server slinkaudit 10k links]}" \
        -v cb="${client_growth[$server slinkaudit 100k links]}" 'BEGIN {
        printf "slinkaudit growth 10k to 100k links  %-8s tool %.1fx  client %.1fx\n", s,
            (a > 0 ? b / a : 0), (ca > 0 ? cb / ca : 0) }'
done
if [ "${WYN_TEST_MYSQL_SOCKET:-}" ]; then my -e "DROP DATABASE IF EXISTS $db" || true; fi
if [ "${WYN_TEST_PG_HOST:-}" ]; then pg -d postgres -c "DROP DATABASE IF EXISTS $db" 2>/dev/null || true; fi
