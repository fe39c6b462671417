#!/usr/bin/env bash
# Builds the suite and runs the demo: each scripts/demo/NN-*.sh in turn shows one part of the
# suite at work against local stand-ins (scratch databases, the simulated core, FreeRADIUS,
# the web server). Without demo scripts it shows each program's usage.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-packages.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWYN_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
export WYN_SOURCE_DIR="$top" WYN_BUILD_DIR="$top/build"
for p in build/bin/*; do
  [ -x "$p" ] || continue
  echo "== $(basename "$p") -h"
  "$p" -h </dev/null 2>&1 | head -n 20 || true
done
for d in scripts/demo/*.sh; do
  [ -e "$d" ] || continue
  echo "== demo: $(basename "$d" .sh)"
  bash "$d"
done
