#!/usr/bin/env bash
# selfcare's traffic detail page and report download of 10^4, 10^5 and 10^6 records: time,
# peak memory and growth (bench/reports_bench.py). WYN_REPORTS_BENCH_SIZES=10000,100000 keeps
# a run short.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
exec /usr/bin/python3 "$top/bench/reports_bench.py" --build "${WYN_BUILD_DIR:-$top/build-bench}"
