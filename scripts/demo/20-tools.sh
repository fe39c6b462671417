#!/usr/bin/env bash
# The four maintenance tools on sample billing data: starts a scratch MariaDB in a temporary
# directory, loads the billing schema, sample data and an accounting integration database, runs
# slinkaudit, filterconv, billaudit and ledgerport on them, shows what each logged and a few
# rows it wrote, and stops the server.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${WYN_BUILD_DIR:-$top/build}/bin
schema=$top/sim/schema
work=$(mktemp -d /tmp/wyn_demo_tools_XXXXXX)
cleanup() {
    bash "$top/scripts/servers/mariadb.sh" stop "$work" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

bash "$top/scripts/servers/mariadb.sh" start "$work"
set -a
. "$work/mariadb.env"
set +a
export MYSQL_PWD=$WYN_TEST_MYSQL_PASSWORD
sql() { mariadb --no-defaults --table -S "$WYN_TEST_MYSQL_SOCKET" -u "$WYN_TEST_MYSQL_USER" "$@"; }

sql -e "CREATE DATABASE billing; CREATE DATABASE accounting"
sql billing <"$schema/mysql.sql"
"$schema/gen_data.py" --links 12 --invoices 8 --rules 4 --users 6 --payments 6 | sql billing
sql billing -e "INSERT INTO firewall_rules (id,rule_on,router_id) VALUES (100,'deny ip from any to \${ip} # it''s \\\\ quoted',1)"
sql accounting <"$schema/ledgerport_ic.sql"
"$schema/gen_data.py" --integration 6 | sql accounting

config() {
    echo "database_type=mysql"
    echo "database=$1"
    echo "database_login=$WYN_TEST_MYSQL_USER"
    echo "database_password=$WYN_TEST_MYSQL_PASSWORD"
    echo "database_sock_path=$WYN_TEST_MYSQL_SOCKET"
    echo "dbcount=4"
    echo "dbcount_sys=4"
    # A failing statement is tried once, without the pause between attempts.
    echo "database_reconnect_count=1"
    echo "database_reconnect_sleep=0"
}
config billing >"$work/wyn5.cfg"
config accounting >"$work/ledgerport.cfg"
cd "$work"

show() {
    echo
    echo "\$ $*"
    "$@"
}
# show_log FILE PATTERN: the log lines of interest, at most eight.
show_log() {
    echo "--- $1 (lines matching '$2'):"
    grep -E "$2" "$1" | head -n 8 || true
}

echo "== slinkaudit"
sql billing -e "SELECT id,discount_period_id,start_date,unabon_period,unprepay_period FROM periodic_service_links WHERE is_deleted=0 LIMIT 4"
show "$bin/slinkaudit" -c wyn5.cfg -l slinkaudit.log -f -a
show_log slinkaudit.log 'SlinkAu(dit|idt): (Started|changed|Done)'
sql billing -e "SELECT id,discount_period_id,start_date,unabon_period,unprepay_period FROM periodic_service_links WHERE is_deleted=0 LIMIT 4"

echo
echo "== filterconv"
show "$bin/filterconv" -c wyn5.cfg -l filterconv.log -f
show_log filterconv.log 'FilterConv:'
sql billing -e "SELECT id,flags,events,router_id,rule,comment FROM firewall_rules_new ORDER BY id LIMIT 4"
sql billing -e "SELECT id,flags,events,router_id,rule,comment FROM firewall_rules_new WHERE comment LIKE '%id 100'"

echo
echo "== billaudit"
show "$bin/billaudit" -c wyn5.cfg -l billaudit.log -f -s 1 -e 2000000000 -r 0.18
show_log billaudit.log 'BillAudit: (WYN-5.2.1-005|Normal|Unknown|Fixed)'
sql billing -e "SELECT id,invoice_id,sum_cost,tax_amount,version FROM invoice_entry ORDER BY id LIMIT 6"

echo
echo "== ledgerport"
show "$bin/ledgerport" -c ledgerport.cfg -u wyn5.cfg -l ledgerport.log -a
show_log ledgerport.log '(main|Convert[A-Za-z]+): '
sql billing -e "SELECT id,ic_id,ic_status,last_sync_date FROM users ORDER BY id LIMIT 4"

echo
echo "== a failing run: the firewall_rules_new table dropped"
sql billing -e "DROP TABLE firewall_rules_new; UPDATE firewall_rules SET is_deleted=0"
status=0
show "$bin/filterconv" -c wyn5.cfg -l failing.log -f || status=$?
echo "exit status $status"
show_log failing.log '^ ERROR : .* FilterConv: (.* rule 1,|[0-9]+ SQL statements)'
