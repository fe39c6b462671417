#!/usr/bin/env bash
# Scratch PostgreSQL server for the tests: a fresh cluster under DIR/postgres owned by the
# postgres account (the server refuses root), its socket in that directory, a free TCP port on
# 127.0.0.1, and a test superuser whose password holds a blank and quotes. Every connection of
# the test user needs the password, by socket and by TCP; the postgres account itself is trusted
# on the socket (administration only).
#   postgres.sh start DIR   writes DIR/postgres.env (WYN_TEST_PG_*)
#   postgres.sh stop DIR    stops the server by the pid in postmaster.pid
set -euo pipefail
cmd=${1:?usage: postgres.sh start|stop DIR}
dir=${2:?usage: postgres.sh start|stop DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
data="$dir/postgres"
bin=/usr/lib/postgresql/15/bin
user=wyntest
password="wyn pg'ss\"2"

as_postgres() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

stop_server() {
    local pid
    [ -s "$data/db/postmaster.pid" ] || return 0
    pid=$(head -n 1 "$data/db/postmaster.pid")
    if kill -0 "$pid" 2>/dev/null; then
        kill -INT "$pid"
        for _ in $(seq 1 200); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    fi
    return 0
}

shell_quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

case "$cmd" in
start)
    stop_server
    rm -rf "$data"
    mkdir -p "$data"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$data"
    port=$(/usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
    as_postgres "$bin/initdb" -D "$data/db" -U postgres -A trust -E UTF8 --locale=C.UTF-8 \
        >"$data/initdb.log" 2>&1 || { cat "$data/initdb.log" >&2; exit 1; }
    cat >"$data/db/pg_hba.conf" <<HBA
local all postgres trust
local all all scram-sha-256
host all all 127.0.0.1/32 scram-sha-256
HBA
    as_postgres "$bin/pg_ctl" -D "$data/db" -l "$data/log" -w -t 30 -o \
        "-p $port -k $data -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=400" \
        start >/dev/null
    sql_password=$(printf '%s' "$password" | sed "s/'/''/g")
    as_postgres "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$data" -p "$port" -U postgres -d postgres \
        -c "CREATE ROLE $user LOGIN SUPERUSER PASSWORD '$sql_password'"
    {
        echo "WYN_TEST_PG_HOST=$(shell_quote "$data")"
        echo "WYN_TEST_PG_PORT=$port"
        echo "WYN_TEST_PG_USER=$(shell_quote "$user")"
        echo "WYN_TEST_PG_PASSWORD=$(shell_quote "$password")"
    } >"$dir/postgres.env"
    echo "postgres.sh: up on $data and 127.0.0.1:$port"
    ;;
stop)
    stop_server
    ;;
*)
    echo "usage: postgres.sh start|stop DIR" >&2
    exit 2
    ;;
esac
