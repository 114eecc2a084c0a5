#!/usr/bin/env bash
# Measures `tallyvex-core db2 import` on a generated DEL unload.
#   bench/db2_bench.sh [ROWS] [RUNS]
# Builds the generator with g++, writes ROWS rows (default 10,000,000; five
# columns with DECIMAL, CHAR and DATE) into a scratch directory, imports it
# RUNS times (default 5) and prints the median wall time and throughput of
# the whole command. When the build also holds db2-import-bench (built with
# the tests), it prints the same for the conversion alone, without the
# command's file read and UTF-8 check.
# The executables come from BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
rows="${1:-10000000}"
runs="${2:-5}"
build="${BUILD_DIR:-build}"
exe="$build/src/main/tallyvex-core"
import_only="$build/tests/db2/db2-import-bench"
[[ -x "$exe" ]] || { echo "missing $exe: build first (scripts/build.sh)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/db2-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
g++ -std=c++17 -O2 -o "$work/gen" bench/db2/gen_del.cc
"$work/gen" "$work" "$rows" 42
bytes=$(stat -c %s "$work/input.del")

median() { sort -g | sed -n "$(((runs + 1) / 2))p"; }
report() {  # label seconds
  awk -v label="$1" -v s="$2" -v bytes="$bytes" -v rows="$rows" -v runs="$runs" 'BEGIN {
    printf "%s: %d rows, %.1f MB DEL, median of %d runs: %.2f s, %.0f MB/s\n", label, rows, bytes / 1e6, runs, s, bytes / 1e6 / s
  }'
}

whole=()
for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  "$exe" db2 import --schema "$work/schema.json" --del "$work/input.del" --out "$work/out.csv" >/dev/null
  end=$(date +%s%N)
  whole+=("$(awk -v ns=$((end - start)) 'BEGIN { printf "%.6f", ns / 1e9 }')")
done
report "db2 import (command)" "$(printf '%s\n' "${whole[@]}" | median)"

if [[ -x "$import_only" ]]; then
  alone=()
  for ((i = 0; i < runs; i++)); do
    alone+=("$("$import_only" "$work/schema.json" "$work/input.del" "$work/out.csv")")
  done
  report "import_del alone" "$(printf '%s\n' "${alone[@]}" | median)"
fi
