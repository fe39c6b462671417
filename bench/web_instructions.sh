#!/usr/bin/env bash
# The instructions of one request of each web page, counted by valgrind's callgrind, beside the
# same two CGI programs as bench/web_bench.sh (the empty process and the library floor). CPU
# times swing with what else the machine runs; an instruction count repeats to a few thousand in
# millions, so it shows what a change to a page or to basic.xslt costs. It counts the process's
# own instructions from its first one (the dynamic loader included), not the kernel's work for it
# (exec, page faults, the socket to the core), which web_bench.sh's CPU times also hold.
# Each program runs once as the web server would start it (its environment, its directory),
# after one run unmeasured, against the simulated core; loopback only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${WYN_BUILD_DIR:-$top/build-bench}
work="$build/web-instructions"
hello="$build/bench-cgi/hello_cgi"
floor="$build/bench-cgi/floor_cgi"
command -v valgrind >/dev/null || { echo "web_instructions: no valgrind; skipped"; exit 0; }
[ -x "$build/bin/selfcare" ] && [ -x "$build/bin/webgate" ] && [ -x "$hello" ] && [ -x "$floor" ] ||
  { echo "web_instructions: selfcare, webgate, hello_cgi or floor_cgi not built in $build; skipped"; exit 0; }
. "$top/bench/web_stack.bash"
web_stack_start web_instructions "$work"

start=$(curl -sf -o /dev/null -w '%{redirect_url}' --data 'cmd=login&login=alice&password=alice-pw' \
  "$WEB_URL")
case "$start" in *selfcare\?skey=*) ;; *) echo "web_instructions: login failed ($start)"; exit 1 ;; esac
names=("empty process (header only)" "library floor" "selfcare start page" "webgate login page")
programs=(hello_cgi floor_cgi selfcare webgate)
queries=("" "" "${start#*\?}" "")
checks=("" "" 'id="facts-user_info"' 'name="password"')
if [ -x "$build/bin/cardwatch" ]; then
  card=$(curl -sf -o /dev/null -w '%{redirect_url}' \
    --data 'cmd=card_login&login=card1&password=card1-pw' "$WEB_URL")
  case "$card" in *cardwatch\?*) ;; *) echo "web_instructions: card login failed ($card)"; exit 1 ;; esac
  names+=("cardwatch status page")
  programs+=(cardwatch)
  queries+=("${card#*\?}")
  checks+=('facts-card_list')
fi

# $1 the program in the docroot, $2 its query; the rest: a command to run it under.
run_cgi() {
  local program=$1 query=$2
  shift 2
  (cd "$work/docroot" && env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET "QUERY_STRING=$query" \
    REMOTE_ADDR=127.0.0.1 SERVER_NAME=127.0.0.1 "SERVER_PORT=$WEB_PORT" "HTTP_HOST=127.0.0.1:$WEB_PORT" \
    GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 "SCRIPT_NAME=/$program" \
    "WYN5_WEB_CONFIG=$work/web5.cfg" "$@" "./$program" </dev/null 2>/dev/null)
}
declare -a ir
for i in "${!names[@]}"; do
  p=${programs[i]}
  page=$(run_cgi "$p" "${queries[i]}")
  if [ -n "${checks[i]}" ] && ! grep -q "${checks[i]}" <<<"$page"; then
    echo "web_instructions: ${names[i]} without ${checks[i]}"; exit 1
  fi
  page=$(run_cgi "$p" "${queries[i]}" valgrind --tool=callgrind --log-file="$work/$p.log" \
    --callgrind-out-file="$work/$p.callgrind")
  if [ -n "${checks[i]}" ] && ! grep -q "${checks[i]}" <<<"$page"; then
    echo "web_instructions: ${names[i]} under valgrind without ${checks[i]}"; exit 1
  fi
  ir[i]=$(awk '/Collected :/ {n = $NF} END {print n + 0}' "$work/$p.log")
done

echo "web_instructions: instructions of one request (callgrind; profiles in $work)"
for i in "${!names[@]}"; do
  if [ "$i" -lt 2 ]; then
    printf '%-30s %12d\n' "${names[i]}" "${ir[i]}"
  else
    # Less the empty process's, over the floor's less the same: as web_bench.sh's CPU ratio.
    awk -v name="${names[i]}" -v p="${ir[i]}" -v e="${ir[0]}" -v f="${ir[1]}" 'BEGIN {
        printf "%-30s %12d   %.3f x the floor less the empty process\n", name, p,
          (f > e ? (p - e) / (f - e) : 0)
      }'
  fi
done
