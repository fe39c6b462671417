#!/usr/bin/env bash
# Requests per second for selfcare's start page under lighttpd, beside a minimal CGI program
# that only prints a header, in one run against the simulated core. Bounded: a few seconds per
# measurement, a handful of connections, loopback only.
#   WYN_WEB_BENCH_SECONDS (default 5), WYN_WEB_BENCH_CONNECTIONS (default 4)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${WYN_BUILD_DIR:-$top/build-bench}
seconds=${WYN_WEB_BENCH_SECONDS:-5}
conns=${WYN_WEB_BENCH_CONNECTIONS:-4}
work="$build/web-bench"
hello="$build/bench-cgi/hello_cgi"
[ -x "$build/bin/selfcare" ] && [ -x "$build/bin/webgate" ] && [ -x "$hello" ] ||
  { echo "web_bench: selfcare, webgate or hello_cgi not built in $build; skipped"; exit 0; }
rm -f "$work/web.env"

# web_lang is set, so a page costs one session restore and its own calls, no language lookup.
/usr/bin/python3 "$top/tests/e2e/webstack.py" serve --build "$build" --source "$top" \
  --work "$work" --cgi "$hello" --set "web_lang='en'" >/dev/null &
stack=$!
trap 'kill "$stack" 2>/dev/null || true; wait "$stack" 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do
  [ -e "$work/web.env" ] && break
  kill -0 "$stack" 2>/dev/null || { echo "web_bench: the servers did not start"; exit 1; }
  sleep 0.1
done
. "$work/web.env"
base=${WEB_URL%/webgate}

start=$(curl -sf -o /dev/null -w '%{redirect_url}' --data 'cmd=login&login=alice&password=alice-pw' \
  "$WEB_URL")
case "$start" in *selfcare\?skey=*) ;; *) echo "web_bench: login failed ($start)"; exit 1 ;; esac
curl -sf "$start" | grep -q 'Alice' || { echo "web_bench: start page without account"; exit 1; }

measure() {  # NAME URL
  local out rps bad
  out=$(wrk -t 2 -c "$conns" -d "${seconds}s" "$2")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  printf '%-28s %10s requests/s  (%s connections, %s s%s)\n' "$1" "$rps" "$conns" "$seconds" \
    "${bad:+, $bad non-2xx}"
}
echo "web_bench: lighttpd $(lighttpd -v | awk '{print $1}'), $(nproc) cores"
measure "minimal CGI (header only)" "$base/hello_cgi"
measure "selfcare start page" "$start"
