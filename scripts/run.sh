#!/usr/bin/env bash
# Builds the suite and shows each program's usage. Later parts of the demo start the
# simulated core, scratch databases and the web server: see README.md.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-packages.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
for p in build/bin/*; do
  [ -x "$p" ] || continue
  echo "== $(basename "$p")"
  "$p" -h </dev/null || true
done
