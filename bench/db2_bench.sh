#!/usr/bin/env bash
# Measures `tallyvex-core db2 import` on a generated DEL unload.
#   bench/db2_bench.sh [ROWS] [RUNS]
# Builds the generator with g++, writes ROWS rows (default 10,000,000; five
# columns with DECIMAL, CHAR and DATE) into a scratch directory, imports it
# RUNS times (default 5) and prints the median wall time and throughput.
# The executable is BUILD_DIR/src/main/tallyvex-core (BUILD_DIR defaults to build).
set -euo pipefail
cd "$(dirname "$0")/.."
rows="${1:-10000000}"
runs="${2:-5}"
exe="${BUILD_DIR:-build}/src/main/tallyvex-core"
[[ -x "$exe" ]] || { echo "missing $exe: build first (scripts/build.sh)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/db2-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
g++ -std=c++17 -O2 -o "$work/gen" bench/db2/gen_del.cc
"$work/gen" "$work" "$rows" 42
bytes=$(stat -c %s "$work/input.del")

times=()
for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  "$exe" db2 import --schema "$work/schema.json" --del "$work/input.del" --out "$work/out.csv" >/dev/null
  end=$(date +%s%N)
  times+=($((end - start)))
done
median_ns=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
awk -v ns="$median_ns" -v bytes="$bytes" -v rows="$rows" -v runs="$runs" 'BEGIN {
  s = ns / 1e9
  printf "db2 import: %d rows, %.1f MB DEL, median of %d runs: %.2f s, %.0f MB/s\n", rows, bytes / 1e6, runs, s, bytes / 1e6 / s
}'
