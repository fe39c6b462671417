#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time, starting from its
# seeds in fuzz/corpus/<target>/ (copied into the build tree: the run adds its finds there, never
# to the sources). Fails when a target crashes or reports a sanitizer error.
#   scripts/fuzz.sh [BUILD DIR]
#   WYN_FUZZ_SECONDS=600 scripts/fuzz.sh     a longer campaign (default 30 s per target)
# At most WYN_FUZZ_JOBS targets run side by side (default WYN_JOBS, else the number of cores).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-fuzz}
seconds=${WYN_FUZZ_SECONDS:-30}
slots=${WYN_FUZZ_JOBS:-${WYN_JOBS:-$(nproc)}}
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWYN_FUZZ=ON -DWYN_TESTS=OFF >/dev/null
cmake --build "$build" -j "${WYN_JOBS:-$(nproc)}" --target fuzz_all
targets=("$build"/fuzz/fuzz_*)
[ -e "${targets[0]}" ] || { echo "fuzz: no targets"; exit 0; }
work="$build/fuzz-run"
rm -rf "$work"; mkdir -p "$work"

declare -A names=()
failed=0
report() {  # pid status
  local name=${names[$1]} log="$work/${names[$1]}.log"
  if [ "$2" -eq 0 ]; then
    echo "fuzz: $name ok ($(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | tail -1)s;" \
      "$(grep -o 'DONE *cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$log" | tail -1 | sed 's/DONE *//'))"
  else
    echo "fuzz: $name FAILED"; tail -n 40 "$log"; failed=1
  fi
}
reap_one() {
  local pid status=0
  wait -n -p pid "${!names[@]}" || status=$?
  report "$pid" "$status"
  unset "names[$pid]"
}
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$work/$name.corpus"; mkdir -p "$corpus"
  seeds="$top/fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  while [ ${#names[@]} -ge "$slots" ]; do reap_one; done
  (cd "$work" && exec "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/$name-" "$corpus" >"$work/$name.log" 2>&1) &
  names[$!]=$name
done
while [ ${#names[@]} -gt 0 ]; do reap_one; done
exit "$failed"
