#!/usr/bin/env bash
# The framework's tests (logger, alert logger, registry, SIGHUP handling) under ThreadSanitizer
# in a build of their own; not part of scripts/test.sh.
#   scripts/tsan.sh            build build-tsan and run the tests labelled framework
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${WYN_TSAN_BUILD:-$top/build-tsan}
jobs=${WYN_JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
targets=$(sed -n 's/^wyn_add_test(\([a-z_]*\) framework.*/\1/p' */CMakeLists.txt)
cmake --build "$build" -j "$jobs" --target $targets

export WYN_SOURCE_DIR="$top"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 -L framework
