# Sourced by the web benchmarks (web_bench.sh, web_instructions.sh): the web programs under
# lighttpd against the simulated core, as tests/e2e/webstack.py serves them, with the two bench
# CGI programs beside them. web_lang is set, so a page costs one session restore and its own
# calls, no language lookup. Needs top, build, hello and floor set by the caller.

# Starts the stack in work directory $2 (messages name $1), stops it when the caller exits, and
# reads its settings (WEB_URL and the rest of web.env) into the caller's shell. More arguments
# go to webstack.py serve (a scenario, the core's TLS files).
web_stack_start() {
  local who=$1 dir=$2
  shift 2
  rm -f "$dir/web.env"
  /usr/bin/python3 "$top/tests/e2e/webstack.py" serve --build "$build" --source "$top" \
    --work "$dir" --cgi "$hello" --cgi "$floor" --set "web_lang='en'" "$@" >/dev/null &
  stack=$!
  trap 'kill "$stack" 2>/dev/null || true; wait "$stack" 2>/dev/null || true' EXIT
  for _ in $(seq 1 200); do
    [ -e "$dir/web.env" ] && break
    kill -0 "$stack" 2>/dev/null || { echo "$who: the servers did not start"; exit 1; }
    sleep 0.1
  done
  . "$dir/web.env"
}
