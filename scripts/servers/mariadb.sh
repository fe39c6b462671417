#!/usr/bin/env bash
# Scratch MariaDB server for the tests: a fresh data directory under DIR/mariadb, a socket there,
# a free TCP port on 127.0.0.1, and a test user with every privilege whose password holds a blank
# and quotes. Root reaches the server through the socket without a password (administration only).
#   mariadb.sh start DIR   writes DIR/mariadb.env (WYN_TEST_MYSQL_*)
#   mariadb.sh stop DIR    stops the server by the pid in its pid file
set -euo pipefail
cmd=${1:?usage: mariadb.sh start|stop DIR}
dir=${2:?usage: mariadb.sh start|stop DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
data="$dir/mariadb"
user=wyntest
password="wyn pa'ss\"1"

stop_server() {
    local pid
    [ -s "$data/pid" ] || return 0
    pid=$(cat "$data/pid")
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid"
        for _ in $(seq 1 200); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    fi
    rm -f "$data/pid"
}

shell_quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }

case "$cmd" in
start)
    stop_server
    rm -rf "$data"
    mkdir -p "$data/db" "$data/tmp"
    port=$(/usr/bin/python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
    mariadb-install-db --no-defaults --user=root --datadir="$data/db" \
        --auth-root-authentication-method=normal --skip-test-db >"$data/install.log" 2>&1 ||
        { cat "$data/install.log" >&2; exit 1; }
    setsid mariadbd --no-defaults --user=root --datadir="$data/db" --socket="$data/sock" \
        --port="$port" --bind-address=127.0.0.1 --pid-file="$data/pid" --log-error="$data/err" \
        --tmpdir="$data/tmp" --skip-name-resolve --max-connections=400 \
        --innodb-flush-log-at-trx-commit=2 --skip-log-bin </dev/null >/dev/null 2>&1 &
    up=
    for _ in $(seq 1 300); do
        if mariadb-admin --no-defaults -S "$data/sock" -uroot ping >/dev/null 2>&1; then
            up=1
            break
        fi
        sleep 0.1
    done
    if [ -z "$up" ]; then
        echo "mariadb.sh: server did not start; see $data/err" >&2
        tail -n 20 "$data/err" >&2 || true
        exit 1
    fi
    sql_password=$(printf '%s' "$password" | sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g")
    mariadb --no-defaults -S "$data/sock" -uroot <<SQL
DELETE FROM mysql.global_priv WHERE User = '';
FLUSH PRIVILEGES;
CREATE USER '$user'@'localhost' IDENTIFIED BY '$sql_password';
CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$sql_password';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;
SQL
    {
        echo "WYN_TEST_MYSQL_SOCKET=$(shell_quote "$data/sock")"
        echo "WYN_TEST_MYSQL_PORT=$port"
        echo "WYN_TEST_MYSQL_USER=$(shell_quote "$user")"
        echo "WYN_TEST_MYSQL_PASSWORD=$(shell_quote "$password")"
    } >"$dir/mariadb.env"
    echo "mariadb.sh: up on $data/sock and 127.0.0.1:$port"
    ;;
stop)
    stop_server
    ;;
*)
    echo "usage: mariadb.sh start|stop DIR" >&2
    exit 2
    ;;
esac
