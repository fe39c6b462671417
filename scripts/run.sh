#!/usr/bin/env bash
# Builds the suite and runs the demo: each scripts/demo/NN-*.sh in turn shows one part of the
# suite at work against local stand-ins (scratch databases, the simulated core, FreeRADIUS,
# the web server), after the usage of the command-line programs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-packages.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWYN_TESTS=OFF >/dev/null
cmake --build build -j "${WYN_JOBS:-$(nproc)}"
export WYN_SOURCE_DIR="$top" WYN_BUILD_DIR="$top/build"
web=()
for p in build/bin/*; do
  [ -f "$p" ] && [ -x "$p" ] || continue
  case "$(basename "$p")" in
    # The CGI programs serve one web request each: run without one, they only log.
    webgate | selfcare | cardwatch) web+=("$(basename "$p")"); continue ;;
  esac
  echo "== $(basename "$p") -h"
  "$p" -h </dev/null 2>&1 | head -n 20 || true
done
if [ ${#web[@]} -gt 0 ]; then
  echo "== ${web[*]}"
  echo "CGI programs: a web server starts one per request (README, \"Web interface\", gives the"
  echo "lighttpd lines); the web demo below serves them with lighttpd on 127.0.0.1."
fi
for d in scripts/demo/*.sh; do
  [ -e "$d" ] || continue
  echo "== demo: $(basename "$d" .sh)"
  bash "$d"
done
