#!/usr/bin/env bash
# The suite's whole test run, as on a fresh machine: installs the packages, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer, starts the servers the tests talk to,
# runs every test through CTest, runs the fuzz targets for a bounded time, and stops the servers.
#   scripts/test.sh            everything
#   scripts/test.sh -L dexo    only the CTest tests with that label (fuzzing skipped)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${WYN_TEST_BUILD:-$top/build-test}
fuzzbuild=${WYN_FUZZ_BUILD:-$top/build-fuzz}
jobs=${WYN_JOBS:-$(nproc)}
ctest_args=("$@")

bash scripts/install-packages.sh

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWYN_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"

# Servers: every scripts/servers/NAME.sh takes "start DIR" (writes the settings the tests read
# to DIR/NAME.env as shell assignments) and "stop DIR". They are stopped also when a test fails.
state="$build/servers"
mkdir -p "$state"
started=()
stop_servers() {
  local s
  for s in "${started[@]}"; do bash "$s" stop "$state" || true; done
}
trap stop_servers EXIT
for s in scripts/servers/*.sh; do
  [ -e "$s" ] || continue
  echo "test: starting $(basename "$s" .sh)"
  started+=("$s")
  bash "$s" start "$state"
  set -a; . "$state/$(basename "$s" .sh).env"; set +a
done

export WYN_SOURCE_DIR="$top" WYN_BUILD_DIR="$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}" || status=$?

if [ ${#ctest_args[@]} -eq 0 ] && [ "$status" -eq 0 ]; then
  bash scripts/fuzz.sh "$fuzzbuild" || status=$?
fi
exit "$status"
