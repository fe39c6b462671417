#!/usr/bin/env bash
# The usage-data collector: starts a scratch FreeRADIUS and the simulated billing core in a
# temporary directory, runs feedcollect on a few call records (pbx mode, waiting for each reply,
# then with -n) and on a few iptr lines, shows what the accounting server wrote to its detail
# file and what the core's ledger recorded, and stops both.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${WYN_BUILD_DIR:-$top/build}/bin
work=$(mktemp -d /tmp/wyn_demo_feedcollect_XXXXXX)
core_pid=
cleanup() {
    [ -n "$core_pid" ] && kill "$core_pid" 2>/dev/null && wait "$core_pid" 2>/dev/null
    bash "$top/scripts/servers/freeradius.sh" stop "$work" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

bash "$top/scripts/servers/freeradius.sh" start "$work"
set -a
. "$work/freeradius.env"
set +a

# ---- pbx: call records to RADIUS accounting
cat >"$work/pbx.cfg" <<CFG
data_source=pbx
radius_dst_host=$WYN_TEST_RADIUS_HOST
radius_port=$WYN_TEST_RADIUS_PORT
radius_secret=$WYN_TEST_RADIUS_SECRET
radius_nas_name=demo-pbx
log_file_debug=$work/pbx.log
pbx_delimiter=;
pbx_accounting_code=5
pbx_duration_format=%H:%M:%S
pbx_date_format=%D.%N.%Y %H:%M:%S
CFG
cat >"$work/calls.dat" <<'DAT'
5551001;5552001;00:01:05;call-0001;25.12.2009 10:20:30;acc-17
5551002;5552002;00:00:42;call-0002;25.12.2009 10:25:00;
DAT
cat >"$work/calls-nowait.dat" <<'DAT'
5551003;5552003;00:10:00;call-0003;26.12.2009 08:00:00;acc-18
DAT
export TZ=UTC
echo
echo "\$ feedcollect -c pbx.cfg -s calls.dat        # waits for each Accounting-Response"
(cd "$work" && "$bin/feedcollect" -c pbx.cfg -s calls.dat) && echo "exit status 0"
echo
echo "\$ feedcollect -n -c pbx.cfg -s calls-nowait.dat   # sends without waiting"
(cd "$work" && "$bin/feedcollect" -n -c pbx.cfg -s calls-nowait.dat) && echo "exit status 0"
sleep 1
echo
echo "== FreeRADIUS detail file"
cat "$WYN_TEST_RADIUS_DETAIL"
echo "== feedcollect's log (without the socket's and codec's debug lines)"
grep -v 'RadiusSocket: \|RADIUS Packet: ' "$work/pbx.log" | cut -c1-160

# ---- iptr: usage records to the billing core
/usr/bin/python3 "$top/sim/core/dexo_core.py" --port 0 \
    --scenario "$top/sim/core/scenarios/default.json" --ledger "$work/ledger" \
    --port-file "$work/core.port" >"$work/core.out" 2>&1 &
core_pid=$!
for _ in $(seq 1 100); do [ -s "$work/core.port" ] && break; sleep 0.1; done
cat >"$work/iptr.cfg" <<CFG
data_source=iptr
core_host=127.0.0.1
core_port=$(cat "$work/core.port")
core_login=feeder
core_password=feeder-pw
log_file_debug=$work/iptr.log
CFG
cat >"$work/usage.dat" <<'DAT'
gw-north 1500 320 10.1.2.3
"gw south" 80 12 192.168.7.1
DAT
echo
echo "\$ feedcollect -c iptr.cfg -s usage.dat"
(cd "$work" && "$bin/feedcollect" -c iptr.cfg -s usage.dat) && echo "exit status 0"
echo
echo "== the simulated core's ledger: login and calls"
grep -E '"ev":"(login|call)"' "$work/ledger"
