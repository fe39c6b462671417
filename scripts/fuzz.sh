#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time, all side by side.
# Fails when a target crashes or reports a sanitizer error.  Usage: scripts/fuzz.sh [BUILD DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-fuzz}
seconds=${WYN_FUZZ_SECONDS:-30}
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWYN_FUZZ=ON -DWYN_TESTS=OFF >/dev/null
cmake --build "$build" -j "${WYN_JOBS:-$(nproc)}" --target fuzz_all
targets=("$build"/fuzz/fuzz_*)
[ -e "${targets[0]}" ] || { echo "fuzz: no targets"; exit 0; }
work="$build/fuzz-run"
rm -rf "$work"; mkdir -p "$work"
pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$work/$name.corpus"; mkdir -p "$corpus"
  seeds="$top/fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  (cd "$work" && "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/$name-" "$corpus" >"$work/$name.log" 2>&1) &
  pids+=("$!:$name")
done
failed=0
for p in "${pids[@]}"; do
  if wait "${p%%:*}"; then
    echo "fuzz: ${p#*:} ok ($(grep -o 'Done [0-9]* runs' "$work/${p#*:}.log" | tail -1))"
  else
    echo "fuzz: ${p#*:} FAILED"; tail -n 40 "$work/${p#*:}.log"; failed=1
  fi
done
exit "$failed"
