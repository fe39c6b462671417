#!/usr/bin/env bash
# The servers' own command-line clients on the work that dbaccess_bench measures through the
# database layer: SELECTs of 100,000 and 1,000,000 rows (the client stores the whole result,
# as a DBAResult does) and 10,000 single-row INSERTs in one session.  Wall time and the client's
# peak resident memory, on the scratch servers of scripts/servers (their WYN_TEST_* settings).
set -euo pipefail
work=$(mktemp -d /tmp/wyn_dba_cli_XXXXXX)
db=wyn_bench_cli_$$
rows=1000000
cleanup() {
    if [ -n "${WYN_TEST_MYSQL_SOCKET:-}" ]; then
        mariadb --no-defaults -S "$WYN_TEST_MYSQL_SOCKET" -u "$WYN_TEST_MYSQL_USER" \
            -p"$WYN_TEST_MYSQL_PASSWORD" -e "DROP DATABASE IF EXISTS $db" || true
    fi
    if [ -n "${WYN_TEST_PG_HOST:-}" ]; then
        PGPASSWORD="$WYN_TEST_PG_PASSWORD" psql -X -q -h "$WYN_TEST_PG_HOST" -p "$WYN_TEST_PG_PORT" \
            -U "$WYN_TEST_PG_USER" -d postgres -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" \
            >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

for i in $(seq 0 9999); do
    echo "INSERT INTO ins (name, amount) VALUES ('subscriber $i', $((i % 1000)));"
done >"$work/inserts.sql"

# measure LABEL COMMAND...: one line of wall seconds and peak kB of the client.
measure() {
    local label=$1
    shift
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
    awk -v label="$label" '{ printf "%-34s %8.3f s %8.1f MB\n", label, $1, $2 / 1024 }' "$work/time"
}

if [ -n "${WYN_TEST_MYSQL_SOCKET:-}" ]; then
    my=(mariadb --no-defaults -S "$WYN_TEST_MYSQL_SOCKET" -u "$WYN_TEST_MYSQL_USER"
        -p"$WYN_TEST_MYSQL_PASSWORD")
    "${my[@]}" -e "CREATE DATABASE $db"
    "${my[@]}" "$db" -e "
        SET SESSION max_recursive_iterations = 2000000;
        CREATE TABLE big (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL,
                          amount DECIMAL(12,2) NOT NULL, note VARCHAR(40) NULL);
        INSERT INTO big WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < $rows)
            SELECT n, CONCAT('subscriber ', n), n / 100, IF(n % 3 = 0, NULL, 'paid') FROM s;
        CREATE TABLE ins (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40) NOT NULL,
                          amount INT NOT NULL);"
    for n in 100000 1000000; do
        measure "mariadb select $n rows" "${my[@]}" --batch "$db" \
            -e "SELECT id, name, amount, note FROM big ORDER BY id LIMIT $n"
    done
    measure "mariadb 10000 single-row inserts" "${my[@]}" "$db" -e "source $work/inserts.sql"
fi

if [ -n "${WYN_TEST_PG_HOST:-}" ]; then
    export PGPASSWORD="$WYN_TEST_PG_PASSWORD"
    pg=(psql -X -q -v ON_ERROR_STOP=1 -h "$WYN_TEST_PG_HOST" -p "$WYN_TEST_PG_PORT"
        -U "$WYN_TEST_PG_USER")
    "${pg[@]}" -d postgres -c "CREATE DATABASE $db" >/dev/null
    "${pg[@]}" -d "$db" >/dev/null <<SQL
CREATE TABLE big (id INT PRIMARY KEY, name VARCHAR(40) NOT NULL,
                  amount DECIMAL(12,2) NOT NULL, note VARCHAR(40) NULL);
INSERT INTO big SELECT n, 'subscriber ' || n, n / 100.0,
    CASE WHEN n % 3 = 0 THEN NULL ELSE 'paid' END FROM generate_series(1, $rows) n;
CREATE TABLE ins (id SERIAL PRIMARY KEY, name VARCHAR(40) NOT NULL, amount INT NOT NULL);
SQL
    for n in 100000 1000000; do
        measure "psql select $n rows" "${pg[@]}" -d "$db" -A -t \
            -c "SELECT id, name, amount, note FROM big ORDER BY id LIMIT $n"
    done
    measure "psql 10000 single-row inserts" "${pg[@]}" -d "$db" -f "$work/inserts.sql"
fi
