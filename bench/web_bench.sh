#!/usr/bin/env bash
# The web programs' pages under lighttpd against the simulated core, each set beside two CGI
# programs in the same run: one that only prints a header (what starting a process costs) and
# the floor, which loads and initialises the web programs' libraries and prints a header.
# For each page: requests per second, time per request, and the CPU time (user + system) of
# the CGI process per request, read from lighttpd's reaped-children times. The ratio to the
# floor is the page's CPU per request less the empty process's, over the floor's less the
# same; the measurements alternate in rounds so that a busy machine weighs on all alike.
# Bounded: a few seconds per measurement, a handful of connections, loopback only.
#   WYN_WEB_BENCH_SECONDS (per measurement, default 2), WYN_WEB_BENCH_ROUNDS (default 3),
#   WYN_WEB_BENCH_CONNECTIONS (default 4)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${WYN_BUILD_DIR:-$top/build-bench}
seconds=${WYN_WEB_BENCH_SECONDS:-2}
rounds=${WYN_WEB_BENCH_ROUNDS:-3}
conns=${WYN_WEB_BENCH_CONNECTIONS:-4}
threads=$((conns < 2 ? conns : 2))
work="$build/web-bench"
hello="$build/bench-cgi/hello_cgi"
floor="$build/bench-cgi/floor_cgi"
[ -x "$build/bin/selfcare" ] && [ -x "$build/bin/webgate" ] && [ -x "$hello" ] && [ -x "$floor" ] ||
  { echo "web_bench: selfcare, webgate, hello_cgi or floor_cgi not built in $build; skipped"; exit 0; }
rm -f "$work/web.env"

# web_lang is set, so a page costs one session restore and its own calls, no language lookup.
/usr/bin/python3 "$top/tests/e2e/webstack.py" serve --build "$build" --source "$top" \
  --work "$work" --cgi "$hello" --cgi "$floor" --set "web_lang='en'" >/dev/null &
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
curl -sf "$WEB_URL" | grep -q 'name="password"' || { echo "web_bench: no login form"; exit 1; }

names=("empty process (header only)" "library floor" "selfcare start page" "webgate login page")
urls=("$base/hello_cgi" "$base/floor_cgi" "$start" "$WEB_URL")

tick=$(getconf CLK_TCK)
children_ticks() {  # user + system time of lighttpd's reaped children (the CGI processes)
  awk '{print $16 + $17}' "/proc/$HTTPD_PID/stat"
}
declare -a requests ticks bad
for i in "${!names[@]}"; do requests[i]=0; ticks[i]=0; bad[i]=0; done
for _ in $(seq 1 "$rounds"); do
  for i in "${!names[@]}"; do
    before=$(children_ticks)
    out=$(wrk -t "$threads" -c "$conns" -d "${seconds}s" "${urls[i]}")
    sleep 0.3  # the last CGI processes of the run end and are reaped
    after=$(children_ticks)
    n=$(awk '/ requests in / {print $1}' <<<"$out")
    b=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
    requests[i]=$((requests[i] + n))
    ticks[i]=$((ticks[i] + after - before))
    bad[i]=$((bad[i] + ${b:-0}))
  done
done

echo "web_bench: lighttpd $(lighttpd -v | awk '{print $1}'), $(nproc) cores, $conns connections," \
  "$rounds rounds of $seconds s"
printf '%-30s %12s %12s %16s\n' "" "requests/s" "ms/request" "CPU ms/request"
declare -a cpu
total=$((rounds * seconds))
for i in "${!names[@]}"; do
  cpu[i]=$(awk -v t="${ticks[i]}" -v hz="$tick" -v n="${requests[i]}" \
    'BEGIN {printf "%.3f", (n > 0 ? 1000 * t / hz / n : 0)}')
  awk -v name="${names[i]}" -v n="${requests[i]}" -v s="$total" -v c="$conns" -v cpu="${cpu[i]}" \
    -v bad="${bad[i]}" 'BEGIN {
      printf "%-30s %12.1f %12.2f %16.3f%s\n", name, n / s, (n > 0 ? 1000 * s * c / n : 0), cpu,
        (bad > 0 ? "  (" bad " non-2xx)" : "")
    }'
done
for i in 2 3; do
  awk -v name="${names[i]}" -v p="${cpu[i]}" -v e="${cpu[0]}" -v f="${cpu[1]}" \
    -v np="${requests[i]}" -v nf="${requests[1]}" 'BEGIN {
      printf "%s: %.2f x the floor'"'"'s CPU per request less the empty process'"'"'s (goal at most 1.1), %.2f x its time per request\n",
        name, ((f - e) > 0 ? (p - e) / (f - e) : 0), (np > 0 ? nf / np : 0)
    }'
done
