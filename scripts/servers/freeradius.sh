#!/usr/bin/env bash
# A scratch FreeRADIUS accounting server for the collector's tests, benchmarks and demo.
#   freeradius.sh start DIR   one-file configuration in DIR/freeradius, a free UDP port on
#                             127.0.0.1, client 127.0.0.1 with a fresh secret, the detail file
#                             in memory (/dev/shm) when it can be, else in DIR/freeradius/acct;
#                             writes DIR/freeradius.env
#   freeradius.sh stop DIR    stops the server started in DIR (by its pid file)
set -euo pipefail
cmd=${1:?usage: freeradius.sh start|stop DIR}
dir=${2:?usage: freeradius.sh start|stop DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
base="$dir/freeradius"
pidfile="$base/run/radiusd.pid"

free_udp_port() {
  /usr/bin/python3 - <<'PY'
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
}

stop_server() {
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -f "$pidfile"
  if [ -f "$base/acctdir" ]; then
    local acct
    acct=$(cat "$base/acctdir")
    case "$acct" in /dev/shm/wyn-freeradius.*) rm -rf "$acct" ;; esac
    rm -f "$base/acctdir"
  fi
}

write_config() {
  local port=$1 secret=$2 acct=$3
  cat >"$base/radiusd.conf" <<CONF
prefix = /usr
raddbdir = $base
confdir = \${raddbdir}
logdir = $base/log
radacctdir = $acct
run_dir = $base/run
libdir = /usr/lib/freeradius
pidfile = \${run_dir}/radiusd.pid
name = radiusd
# Requests are tracked until cleanup_delay after their answer; a client sending thousands a
# second needs room for all of them.
max_requests = 262144
cleanup_delay = 2

log {
	destination = files
	file = \${logdir}/radius.log
	auth = no
}

security {
	allow_core_dumps = no
	max_attributes = 200
	reject_delay = 0
	status_server = no
}

# Enough threads that a burst of accounting requests never waits behind a slow write: a
# client that sends without waiting reuses its 256 identifiers within milliseconds.
thread pool {
	start_servers = 8
	max_servers = 32
	min_spare_servers = 4
	max_spare_servers = 32
	max_requests_per_server = 0
	max_queue_size = 65536
}

client local {
	ipaddr = 127.0.0.1
	secret = $secret
	require_message_authenticator = yes
	nas_type = other
}

modules {
	detail {
		filename = \${radacctdir}/detail
		permissions = 0600
		header = "%t"
		locking = no
	}
}

server default {
	listen {
		type = acct
		ipaddr = 127.0.0.1
		port = $port
		# A large socket buffer rides out moments when a loaded machine runs the server late.
		recv_buff = 4194304
	}
	preacct {
	}
	accounting {
		detail
	}
}
CONF
}

case "$cmd" in
start)
  stop_server
  mkdir -p "$base/log" "$base/run"
  # The detail file in memory keeps disk write-back stalls of a busy machine out of the server.
  acct=$(mktemp -d /dev/shm/wyn-freeradius.XXXXXX 2>/dev/null) || acct="$base/acct"
  mkdir -p "$acct"
  echo "$acct" >"$base/acctdir"
  secret=$(/usr/bin/python3 -c 'import secrets; print(secrets.token_hex(12))')
  started=0
  for _ in 1 2 3 4 5; do
    port=$(free_udp_port)
    [ "$port" = 1813 ] && continue
    write_config "$port" "$secret" "$acct"
    freeradius -C -d "$base" >"$base/log/check.log" 2>&1 || { cat "$base/log/check.log" >&2; exit 1; }
    # The parent returns once the port is bound; it fails when someone took the port meanwhile.
    if freeradius -d "$base" >"$base/log/start.log" 2>&1; then
      started=1
      break
    fi
  done
  [ "$started" = 1 ] || { echo "freeradius: could not start" >&2; cat "$base/log/start.log" >&2; exit 1; }
  : >"$acct/detail"
  cat >"$dir/freeradius.env" <<ENV
WYN_TEST_RADIUS_HOST=127.0.0.1
WYN_TEST_RADIUS_PORT=$port
WYN_TEST_RADIUS_SECRET=$secret
WYN_TEST_RADIUS_DETAIL=$acct/detail
WYN_TEST_RADIUS_LOG=$base/log/radius.log
ENV
  echo "freeradius: listening on 127.0.0.1:$port (detail $acct/detail)"
  ;;
stop)
  stop_server
  ;;
*)
  echo "usage: freeradius.sh start|stop DIR" >&2
  exit 2
  ;;
esac
