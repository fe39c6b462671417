#!/usr/bin/env bash
# The web programs' pages (selfcare's start page, webgate's login, cardwatch's status page)
# under lighttpd against the simulated core, each set beside two CGI programs in the same run:
# one that only prints a header (what starting a process costs) and the floor, which loads and
# initialises the web programs' libraries and prints a header.
# For each page: requests per second, time per request, and the CPU time (user + system) of
# the CGI process per request, read from lighttpd's reaped-children times. The ratio to the
# floor is the page's CPU per request less the empty process's, over the floor's less the
# same; the measurements alternate in rounds so that a busy machine weighs on all alike, and
# each round gives its own ratio, printed with their minimum, median and maximum.
# Bounded: a few seconds per measurement, a handful of connections, loopback only.
#   WYN_WEB_BENCH_SECONDS (per measurement, default 2), WYN_WEB_BENCH_ROUNDS (default 3),
#   WYN_WEB_BENCH_CONNECTIONS (the concurrent measurement, default 4)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${WYN_BUILD_DIR:-$top/build-bench}
seconds=${WYN_WEB_BENCH_SECONDS:-2}
rounds=${WYN_WEB_BENCH_ROUNDS:-3}
conns=${WYN_WEB_BENCH_CONNECTIONS:-4}
work="$build/web-bench"
hello="$build/bench-cgi/hello_cgi"
floor="$build/bench-cgi/floor_cgi"
[ -x "$build/bin/selfcare" ] && [ -x "$build/bin/webgate" ] && [ -x "$hello" ] && [ -x "$floor" ] ||
  { echo "web_bench: selfcare, webgate, hello_cgi or floor_cgi not built in $build; skipped"; exit 0; }
. "$top/bench/web_stack.bash"
web_stack_start web_bench "$work"
base=${WEB_URL%/webgate}

start=$(curl -sf -o /dev/null -w '%{redirect_url}' --data 'cmd=login&login=alice&password=alice-pw' \
  "$WEB_URL")
case "$start" in *selfcare\?skey=*) ;; *) echo "web_bench: login failed ($start)"; exit 1 ;; esac
# (Each page is read whole before it is searched: grep -q would cut curl off mid-page.)
page=$(curl -sf "$start")
grep -q 'Alice' <<<"$page" || { echo "web_bench: start page without account"; exit 1; }
page=$(curl -sf "$WEB_URL")
grep -q 'name="password"' <<<"$page" || { echo "web_bench: no login form"; exit 1; }

# The login itself: a POST of the form, answered by a redirect to selfcare.
cat >"$work/login.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "cmd=login&login=alice&password=alice-pw"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
names=("empty process (header only)" "library floor" "selfcare start page" "webgate login page"
  "webgate login (form sent)")
urls=("$base/hello_cgi" "$base/floor_cgi" "$start" "$WEB_URL" "$WEB_URL")
scripts=("" "" "" "" "$work/login.lua")
# cardwatch's status page of a card session, opened by a card login.
if [ -x "$build/bin/cardwatch" ]; then
  card=$(curl -sf -o /dev/null -w '%{redirect_url}' \
    --data 'cmd=card_login&login=card1&password=card1-pw' "$WEB_URL")
  case "$card" in *cardwatch\?*) ;; *) echo "web_bench: card login failed ($card)"; exit 1 ;; esac
  page=$(curl -sf "$card")
  grep -q 'facts-card_list' <<<"$page" || { echo "web_bench: status page without the card"; exit 1; }
  names+=("cardwatch status page")
  urls+=("$card")
  scripts+=("")
fi

tick=$(getconf CLK_TCK)
children_ticks() {  # user + system time of lighttpd's reaped children (the CGI processes)
  awk '{print $16 + $17}' "/proc/$HTTPD_PID/stat"
}
# Two ways: requests one at a time (each process's CPU is its own work) and $conns connections
# at once (the processes also contend with each other for the caches).
modes=(1 "$conns")
count=${#names[@]}
declare -a requests ticks bad round_requests round_ticks
for k in $(seq 0 $((2 * count - 1))); do requests[k]=0; ticks[k]=0; bad[k]=0; done
for r in $(seq 0 $((rounds - 1))); do
  for m in 0 1; do
    c=${modes[m]}
    for i in "${!names[@]}"; do
      k=$((m * count + i))
      before=$(children_ticks)
      out=$(wrk -t $((c < 2 ? c : 2)) -c "$c" -d "${seconds}s" ${scripts[i]:+-s "${scripts[i]}"} \
        "${urls[i]}")
      sleep 0.3  # the last CGI processes of the run end and are reaped
      after=$(children_ticks)
      n=$(awk '/ requests in / {print $1}' <<<"$out")
      b=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
      requests[k]=$((requests[k] + n))
      ticks[k]=$((ticks[k] + after - before))
      round_requests[r * 2 * count + k]=$n
      round_ticks[r * 2 * count + k]=$((after - before))
      bad[k]=$((bad[k] + ${b:-0}))
    done
  done
done

echo "web_bench: lighttpd $(lighttpd -v | awk '{print $1}'), $(nproc) cores, $rounds rounds of" \
  "$seconds s per measurement"
printf '%-30s %27s %32s\n' "" "one request at a time" "$conns connections"
printf '%-30s %12s %14s %14s %14s %s\n' "" "ms/request" "CPU ms/req" "requests/s" \
  "CPU ms/req" ""
declare -a cpu ms
total=$((rounds * seconds))
for k in $(seq 0 $((2 * count - 1))); do
  cpu[k]=$(awk -v t="${ticks[k]}" -v hz="$tick" -v n="${requests[k]}" \
    'BEGIN {printf "%.3f", (n > 0 ? 1000 * t / hz / n : 0)}')
  ms[k]=$(awk -v n="${requests[k]}" -v s="$total" 'BEGIN {printf "%.2f", (n > 0 ? 1000 * s / n : 0)}')
done
for i in "${!names[@]}"; do
  k=$((count + i))
  awk -v name="${names[i]}" -v ms="${ms[i]}" -v c1="${cpu[i]}" -v n="${requests[k]}" \
    -v s="$total" -v cn="${cpu[k]}" -v bad="$((bad[i] + bad[k]))" 'BEGIN {
      printf "%-30s %12.2f %14.3f %14.1f %14.3f%s\n", name, ms, c1, n / s, cn,
        (bad > 0 ? "  (" bad " non-2xx)" : "")
    }'
done
# CPU ms per request of measurement $1 in each round, blank-separated.
round_cpu() {
  local r j out=""
  for r in $(seq 0 $((rounds - 1))); do
    j=$((r * 2 * count + $1))
    out+=$(awk -v t="${round_ticks[j]}" -v hz="$tick" -v n="${round_requests[j]}" \
      'BEGIN {printf "%.6f ", (n > 0 ? 1000 * t / hz / n : 0)}')
  done
  echo "$out"
}
# net(P) = P's CPU per request less the empty process's; the goal is net(page) <= 1.1 net(floor).
# A sum over the rounds swings with the machine's load: each round gives its own ratio, and the
# summary line gives their median.
spread() {  # $1 the page's measurement, $2 the empty process's, $3 the floor's
  awk -v p="$(round_cpu "$1")" -v e="$(round_cpu "$2")" -v f="$(round_cpu "$3")" 'BEGIN {
      n = split(p, pv, " "); split(e, ev, " "); split(f, fv, " ")
      for (r = 1; r <= n; r++) {
        q[r] = (fv[r] - ev[r]) > 0 ? (pv[r] - ev[r]) / (fv[r] - ev[r]) : 0
        by_round = by_round sprintf("%s%.2f", (r > 1 ? " " : ""), q[r])
      }
      for (r = 2; r <= n; r++) {
        v = q[r]
        for (s = r - 1; s >= 1 && q[s] > v; s--) q[s + 1] = q[s]
        q[s + 1] = v
      }
      median = n % 2 ? q[(n + 1) / 2] : (q[n / 2] + q[n / 2 + 1]) / 2
      printf "%.2f %.2f %.2f %s\n", q[1], median, q[n], by_round
    }'
}
for i in $(seq 2 $((count - 1))); do
  read -r min1 med1 max1 rounds1 <<<"$(spread "$i" 0 1)"
  read -r minn medn maxn roundsn <<<"$(spread $((count + i)) "$count" $((count + 1)))"
  awk -v name="${names[i]}" -v c="$conns" -v r="$rounds" -v q1="$med1" -v qn="$medn" \
    -v t1="${ms[i]}" -v tf="${ms[1]}" 'BEGIN {
      printf "%s: CPU per request less the empty process'"'"'s %.2f x the floor'"'"'s one at a time, %.2f x at %d connections (medians of %d rounds; goal at most 1.1); time per request %.2f x\n",
        name, q1, qn, c, r, (tf > 0 ? t1 / tf : 0)
    }'
  echo "  one at a time, by round: $rounds1 (min $min1, median $med1, max $max1)"
  echo "  at $conns connections, by round: $roundsn (min $minn, median $medn, max $maxn)"
done
