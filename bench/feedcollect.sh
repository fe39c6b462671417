#!/usr/bin/env bash
# feedcollect end to end, one run each:
#   iptr    lines per second to the simulated core (the 100 us sleep after each line bounds it)
#   pbx     records per second waiting for each reply from FreeRADIUS, beside radclient sending
#           the same Start and Stop packets one at a time to the same server
#   nowait  20,000 records with -n: records per second and peak memory
# Needs FreeRADIUS from scripts/servers (WYN_TEST_RADIUS_* as scripts/bench.sh exports them) and
# feedcollect in $WYN_BUILD_DIR/bin.
#   bench/feedcollect.sh [iptr|pbx|nowait]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${WYN_BUILD_DIR:-$top/build-bench}/bin/feedcollect
only=${1:-}
work=$(mktemp -d /tmp/wyn_bench_feedcollect_XXXXXX)
core_pid=
cleanup() {
    [ -n "$core_pid" ] && kill "$core_pid" 2>/dev/null && wait "$core_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
rate() { /usr/bin/python3 -c "import sys; n, t = int(sys.argv[1]), float(sys.argv[2]); print(f'{n / t:,.0f}/s over {t:.2f} s')" "$@"; }
elapsed() { /usr/bin/python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]) - float(sys.argv[3]))" "$@"; }

pbx_config() {
    cat >"$work/pbx.cfg" <<CFG
data_source=pbx
radius_dst_host=${WYN_TEST_RADIUS_HOST:-127.0.0.1}
radius_port=$WYN_TEST_RADIUS_PORT
radius_secret=$WYN_TEST_RADIUS_SECRET
log_file_debug=/dev/null
CFG
}

calls() {  # N PREFIX: call lines
    /usr/bin/python3 - "$1" "$2" <<'PY'
import sys
n, prefix = int(sys.argv[1]), sys.argv[2]
for i in range(n):
    print(f"100{i % 10} 200{i % 7} {i % 600} {prefix}{i} 2009-12-25")
PY
}

if [ -z "$only" ] || [ "$only" = iptr ]; then
    n=5000
    /usr/bin/python3 "$top/sim/core/dexo_core.py" --port 0 \
        --scenario "$top/sim/core/scenarios/default.json" --ledger "$work/ledger" \
        --port-file "$work/port" >"$work/core.out" 2>&1 &
    core_pid=$!
    for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
    cat >"$work/iptr.cfg" <<CFG
data_source=iptr
core_port=$(cat "$work/port")
core_login=feeder
core_password=feeder-pw
log_file_debug=/dev/null
CFG
    /usr/bin/python3 -c "
for i in range($n): print(f'host{i} {i} {i * 2} 10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}')" \
        >"$work/iptr.dat"
    start=$(now)
    "$bin" -c "$work/iptr.cfg" -s "$work/iptr.dat"
    end=$(now)
    calls_seen=$(grep -c '"ev":"call"' "$work/ledger")
    # The collector pauses 2 s after starting its session manager; that is not per line.
    echo "iptr: $n lines, $calls_seen calls in the ledger: $(rate "$n" "$(elapsed "$start" "$end" 2)")"
    kill "$core_pid"; wait "$core_pid" 2>/dev/null || true; core_pid=
fi

if [ -z "$only" ] || [ "$only" = pbx ]; then
    n=2000
    pbx_config
    calls "$n" "bench-pbx-$$-" >"$work/pbx.dat"
    start=$(now)
    "$bin" -c "$work/pbx.cfg" -s "$work/pbx.dat"
    end=$(now)
    echo "pbx (waiting for replies): $n records: $(rate "$n" "$(elapsed "$start" "$end" 0)")"
    # The same Start and Stop packets, one at a time, by radclient.
    /usr/bin/python3 - "$n" "bench-radclient-$$-" >"$work/radclient.txt" <<'PY'
import sys
n, prefix = int(sys.argv[1]), sys.argv[2]
for i in range(n):
    for status in ("Start", "Stop"):
        lines = [f'NAS-Port = 0', f'Called-Station-Id = "200{i % 7}"',
                 f'Calling-Station-Id = "100{i % 10}"', 'NAS-Identifier = "feedcollect"',
                 f'Acct-Status-Type = {status}', f'Acct-Session-Id = "{prefix}{i}"']
        if status == "Stop":
            lines.append(f'Acct-Session-Time = {i % 600}')
        lines += [f'h323-conf-id = "{prefix}{i}"', 'h323-setup-time = "h323-setup-time=*2009-12-25"']
        print("\n".join(lines) + "\n")
PY
    start=$(now)
    radclient -q -p 1 -f "$work/radclient.txt" \
        "${WYN_TEST_RADIUS_HOST:-127.0.0.1}:$WYN_TEST_RADIUS_PORT" acct "$WYN_TEST_RADIUS_SECRET"
    end=$(now)
    echo "radclient -p 1, same packets: $n records: $(rate "$n" "$(elapsed "$start" "$end" 0)")"
fi

if [ -z "$only" ] || [ "$only" = nowait ]; then
    n=20000
    pbx_config
    calls "$n" "bench-nowait-$$-" >"$work/nowait.dat"
    start=$(now)
    /usr/bin/time -f "%M" -o "$work/rss" "$bin" -n -c "$work/pbx.cfg" -s "$work/nowait.dat"
    end=$(now)
    echo "pbx -n: $n records: $(rate "$n" "$(elapsed "$start" "$end" 0)"), peak RSS $(cat "$work/rss") KiB"
fi
