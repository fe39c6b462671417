#!/usr/bin/env bash
# The subscriber's road on the web: starts the simulated core and lighttpd serving webgate,
# selfcare and cardwatch on 127.0.0.1, fetches the login page and logs in with curl, and
# prints the URL and the sample logins. With WYN_DEMO_KEEP=1 everything keeps running for a
# browser until Ctrl-C; otherwise it is stopped at once.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${WYN_BUILD_DIR:-$top/build}
work="$build/demo-web"
scenario="$top/sim/core/scenarios/default.json"
rm -f "$work/web.env"
if [ ! -x "$build/bin/webgate" ] || [ ! -x "$build/bin/selfcare" ] || [ ! -e "$scenario" ]; then
  echo "web demo: webgate, selfcare or the simulated core is missing; skipped"
  exit 0
fi

/usr/bin/python3 "$top/tests/e2e/webstack.py" serve --build "$build" --source "$top" \
  --work "$work" --scenario "$scenario" --set traffic_detail_report=yes &
stack=$!
stop() { kill "$stack" 2>/dev/null || true; wait "$stack" 2>/dev/null || true; }
trap stop EXIT
for _ in $(seq 1 200); do
  [ -e "$work/web.env" ] && break
  kill -0 "$stack" 2>/dev/null || { echo "web demo: the servers did not start"; exit 1; }
  sleep 0.1
done
. "$work/web.env"
base=${WEB_URL%/webgate}

echo "web: the login page at $WEB_URL offers:"
curl -sf "$WEB_URL" | grep -o '<input[^>]*name="[a-z]*"[^>]*>' | sed 's/^/  /' || true

echo "web: logging in as alice (POST to webgate):"
location=$(curl -sf -o /dev/null -w '%{redirect_url}' \
  --data-urlencode cmd=login --data-urlencode login=alice --data-urlencode password=alice-pw \
  "$WEB_URL")
echo "  webgate sends the browser to $location"
echo "web: selfcare's start page shows:"
curl -sf "$location" | sed -e 's/<[^>]*>/ /g' -e 's/  */ /g' | grep -E '[A-Za-z0-9]' |
  grep -Ei 'alice|balance|account|[0-9]\.[0-9][0-9]' | head -n 12 | sed 's/^ */  /' || true

echo "web: alice's traffic by day, MB per class and the day's sums:"
skey=$(sed -n 's/.*skey=\([0-9a-f]*\).*/\1/p' <<<"$location")
period="s_hour=0&s_min=0&s_mday=1&s_mon=11&s_year=2025&e_hour=0&e_min=0&e_mday=8&e_mon=11&e_year=2025"
curl -sf "$base/selfcare?cmd=user_reports_traffic_group_day&$period&skey=$skey" |
  grep -o '<table class="rows".*</table>' | sed -e 's/<\/tr>/\n/g' -e 's/<[^>]*>/ /g' -e 's/  */ /g' |
  sed 's/^ */  /' | head -n 9 || true

echo "web: alice's Internet link and its tariff borders:"
curl -sf "$base/selfcare?cmd=user_service_info&slink_id=31&skey=$skey" |
  grep -o '<table class="rows" id="table-borders">.*' | sed -e 's/<\/table>.*//' \
    -e 's/<\/tr>/\n/g' -e 's/<[^>]*>/ /g' -e 's/  */ /g' | sed 's/^ */  /' | head -n 5 || true

echo "web: a prepaid card's login (card1, POST to webgate):"
location=$(curl -sf -o /dev/null -w '%{redirect_url}' \
  --data-urlencode cmd=card_login --data-urlencode login=card1 \
  --data-urlencode password=card1-pw "$WEB_URL")
echo "  webgate sends the browser to $location"
echo "web: cardwatch's status page shows:"
curl -sf "$location" | sed -e 's/<[^>]*>/ /g' -e 's/  */ /g' |
  grep -Ei 'started|ends|time|balance|address|status' | head -n 8 | sed 's/^ */  /' || true

echo "web: open $WEB_URL in a browser; sample logins (login / password):"
/usr/bin/python3 - "$scenario" <<'PY'
import json, sys
for s in json.load(open(sys.argv[1]))["subscribers"]:
    if s.get("login_type") in (1, 2, 3) or "info" in s:
        print("  %-16s %s" % (s["login"], s["password"]))
scenario = json.load(open(sys.argv[1]))
print("web: prepaid cards: ?cmd=card_login (login / password), ?cmd=card_login_pin (code):")
for c in scenario.get("cards", []):
    if len(c["user"]) == 9 and c["user"].startswith("00000") and len(c["password"]) == 8:
        print("  code %s" % (c["user"][5:] + c["password"]))
    else:
        print("  %-16s %s" % (c["user"], c["password"]))
for n in scenario.get("card_numbers", []):
    print("web: ?cmd=registration: card number %d, secret %s" % (int(n["login"]), n["secret"]))
PY

if [ "${WYN_DEMO_KEEP:-0}" = 1 ]; then
  echo "web: running; press Ctrl-C to stop"
  trap 'echo; echo "web: stopping"' INT
  wait "$stack" || true
fi
