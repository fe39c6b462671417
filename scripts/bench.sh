#!/usr/bin/env bash
# Builds the benchmarks without sanitizers (build-bench, Release) and runs them.
# Benchmarks that need servers start them through the same scripts/servers/*.sh as the tests.
#   scripts/bench.sh [NAME-PATTERN]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-packages.sh
build=${WYN_BENCH_BUILD:-$top/build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWYN_BENCH=ON -DWYN_TESTS=OFF >/dev/null
cmake --build "$build" -j "${WYN_JOBS:-$(nproc)}"
pattern=${1:-}
state="$build/servers"; mkdir -p "$state"
started=()
trap 'for s in "${started[@]}"; do bash "$s" stop "$state" || true; done' EXIT
for s in scripts/servers/*.sh; do
  [ -e "$s" ] || continue
  started+=("$s"); bash "$s" start "$state"
  set -a; . "$state/$(basename "$s" .sh).env"; set +a
done
export WYN_SOURCE_DIR="$top" WYN_BUILD_DIR="$build"
for b in "$build"/bench/* bench/*.sh; do
  # Only programs: the build's bench folder also holds CMake's own directories.
  [ -f "$b" ] && [ -x "$b" ] || continue
  case "$(basename "$b")" in *"$pattern"*) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  "$b"
done
