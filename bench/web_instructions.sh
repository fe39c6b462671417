#!/usr/bin/env bash
# The instructions of one request of each web page, counted by valgrind's callgrind, beside the
# same two CGI programs as bench/web_bench.sh (the empty process and the library floor). CPU
# times swing with what else the machine runs; an instruction count repeats to a few thousand in
# millions, so it shows what a change to a page or to basic.xslt costs. It counts the process's
# own instructions from its first one (the dynamic loader included), not the kernel's work for it
# (exec, page faults, the socket to the core), which web_bench.sh's CPU times also hold.
# Each program runs once as the web server would start it (its environment, its directory),
# after one run unmeasured, against the simulated core; loopback only. The selfcare start page
# is also counted over the SSL link: type 2, and type 3 with the core's CA trusted in three
# ways (beside the system's certificates in both the bundle file and the hashed directory, in
# the directory only, alone in the file), from copies of the system's store in the work
# directory, so the machine's own store is never touched.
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

# The core's TLS files (its CA's, for the host name localhost) and the trust stores of type 3,
# outside the stack's work directory, which the stack makes afresh.
tls="$build/web-instructions-tls"
rm -rf "$tls"
bash "$top/dexo/testing/make_test_ca.sh" "$tls"
ssl_dir=$(openssl version -d | sed 's/^[^"]*"\(.*\)"$/\1/')
# $1 a directory to fill with copies of the system's hashed certificates (<hash>.N).
copy_hashed_dir() {
  mkdir -p "$1"
  local f
  for f in "$ssl_dir"/certs/*; do
    case "${f##*/}" in
      [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f].[0-9]*) cp -L "$f" "$1/" ;;
    esac
  done
}
cp -L "$ssl_dir/cert.pem" "$tls/system.pem"
cat "$tls/system.pem" "$tls/ca.pem" >"$tls/system-and-ca.pem"
copy_hashed_dir "$tls/certs"
copy_hashed_dir "$tls/certs-and-ca"
hash=$(openssl x509 -hash -noout -in "$tls/ca.pem")
n=0
while [ -e "$tls/certs-and-ca/$hash.$n" ]; do n=$((n + 1)); done
cp "$tls/ca.pem" "$tls/certs-and-ca/$hash.$n"
# Web accounts beside the scenario's own whose accepts name SSL type 2 and 3; the programs log
# in as them through settings files of their own.
/usr/bin/python3 - "$top/sim/core/scenarios/default.json" "$tls/scenario.json" <<'EOF_PY'
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    s = json.load(f)
web = s["web_account"]
for t in (2, 3):
    s["subscribers"].append(dict(web, login="%s-ssl%d" % (web["login"], t), ssl_type=t))
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(s, f)
EOF_PY
web_stack_start web_instructions "$work" --scenario "$tls/scenario.json" \
  --tls-cert "$tls/core-cert.pem" --tls-key "$tls/core-key.pem" --tls-dh "$tls/dh.pem"
for t in 2 3; do
  # Type 3 checks the host name that the core's certificate names.
  awk -v t="$t" '$1 == "web_login" { print $0 "-ssl" t; next }
      $1 == "core_host" && t == 3 { print "core_host = localhost"; next } { print }' \
    "$work/web5.cfg" >"$work/web5-ssl$t.cfg"
done

start=$(curl -sf -o /dev/null -w '%{redirect_url}' --data 'cmd=login&login=alice&password=alice-pw' \
  "$WEB_URL")
case "$start" in *selfcare\?skey=*) ;; *) echo "web_instructions: login failed ($start)"; exit 1 ;; esac
names=("empty process (header only)" "library floor" "selfcare start page")
programs=(hello_cgi floor_cgi selfcare)
queries=("" "" "${start#*\?}")
checks=("" "" 'id="facts-user_info"')
configs=("$work/web5.cfg" "$work/web5.cfg" "$work/web5.cfg")
# More of the program's environment, one NAME=VALUE a line.
envs=("" "" "")
# $1 what, $2 the SSL type, $3 more of the environment.
add_ssl_start_page() {
  names+=("selfcare start page, $1")
  programs+=(selfcare)
  queries+=("${start#*\?}")
  checks+=('id="facts-user_info"')
  configs+=("$work/web5-ssl$2.cfg")
  envs+=("$3")
}
add_ssl_start_page "SSL type 2" 2 ""
add_ssl_start_page "SSL 3, CA in file and dir" 3 "SSL_CERT_FILE=$tls/system-and-ca.pem
SSL_CERT_DIR=$tls/certs-and-ca"
add_ssl_start_page "SSL 3, CA in dir only" 3 "SSL_CERT_FILE=$tls/system.pem
SSL_CERT_DIR=$tls/certs-and-ca"
add_ssl_start_page "SSL 3, CA alone in file" 3 "SSL_CERT_FILE=$tls/ca.pem
SSL_CERT_DIR=$tls/certs"
names+=("webgate login page")
programs+=(webgate)
queries+=("")
checks+=('name="password"')
configs+=("$work/web5.cfg")
envs+=("")
if [ -x "$build/bin/cardwatch" ]; then
  card=$(curl -sf -o /dev/null -w '%{redirect_url}' \
    --data 'cmd=card_login&login=card1&password=card1-pw' "$WEB_URL")
  case "$card" in *cardwatch\?*) ;; *) echo "web_instructions: card login failed ($card)"; exit 1 ;; esac
  names+=("cardwatch status page")
  programs+=(cardwatch)
  queries+=("${card#*\?}")
  checks+=('facts-card_list')
  configs+=("$work/web5.cfg")
  envs+=("")
fi

# $1 the program in the docroot, $2 its query, $3 its settings file, $4 more of its environment
# (one NAME=VALUE a line); the rest: a command to run it under. Each wait for the core is given
# a bound that a program under valgrind on a busy machine does not reach (its own is 15 s).
run_cgi() {
  local program=$1 query=$2 config=$3
  local -a more=()
  [ -z "$4" ] || mapfile -t more <<<"$4"
  shift 4
  (cd "$work/docroot" && env -i PATH=/usr/bin:/bin REQUEST_METHOD=GET "QUERY_STRING=$query" \
    REMOTE_ADDR=127.0.0.1 SERVER_NAME=127.0.0.1 "SERVER_PORT=$WEB_PORT" "HTTP_HOST=127.0.0.1:$WEB_PORT" \
    GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 "SCRIPT_NAME=/$program" \
    "WYN5_WEB_CONFIG=$config" WYN_CORE_ANSWER_TIMEOUT=300 "${more[@]}" "$@" "./$program" \
    </dev/null 2>/dev/null)
}
declare -a ir
for i in "${!names[@]}"; do
  p=${programs[i]}
  page=$(run_cgi "$p" "${queries[i]}" "${configs[i]}" "${envs[i]}")
  if [ -n "${checks[i]}" ] && ! grep -q "${checks[i]}" <<<"$page"; then
    echo "web_instructions: ${names[i]} without ${checks[i]}"; exit 1
  fi
  page=$(run_cgi "$p" "${queries[i]}" "${configs[i]}" "${envs[i]}" valgrind --tool=callgrind \
    --log-file="$work/$i-$p.log" --callgrind-out-file="$work/$i-$p.callgrind")
  if [ -n "${checks[i]}" ] && ! grep -q "${checks[i]}" <<<"$page"; then
    echo "web_instructions: ${names[i]} under valgrind without ${checks[i]}"; exit 1
  fi
  ir[i]=$(awk '/Collected :/ {n = $NF} END {print n + 0}' "$work/$i-$p.log")
done

echo "web_instructions: instructions of one request (callgrind; profiles in $work)"
for i in "${!names[@]}"; do
  if [ "$i" -lt 2 ]; then
    printf '%-46s %12d\n' "${names[i]}" "${ir[i]}"
  else
    # Less the empty process's, over the floor's less the same: as web_bench.sh's CPU ratio.
    awk -v name="${names[i]}" -v p="${ir[i]}" -v e="${ir[0]}" -v f="${ir[1]}" 'BEGIN {
        printf "%-46s %12d   %.3f x the floor less the empty process\n", name, p,
          (f > e ? (p - e) / (f - e) : 0)
      }'
  fi
done
