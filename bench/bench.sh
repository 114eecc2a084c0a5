#!/usr/bin/env bash
# Benchmarks the job end to end on a generated data set.
#
#   bench/bench.sh [--accounts N] [--rows N] [--runs N] [--backends "cpu gpu"]
#
# Defaults: 1,000,000 accounts, 100,000,000 rows (about 1.48 GB of
# transactions.csv), 5 runs per backend. The data set is generated once under
# bench/data/ and reused. Prints, per backend, the median wall time, MB/s and
# rows/s of transactions.csv, and the peak resident memory, beside `wc -l` on
# the same file as the limit of a plain scan.
set -euo pipefail
cd "$(dirname "$0")/.."

accounts=1000000
rows=100000000
runs=5
backends="cpu gpu"
while [ $# -gt 0 ]; do
  case "$1" in
    --accounts) accounts="$2"; shift 2 ;;
    --rows) rows="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --backends) backends="$2"; shift 2 ;;
    *) echo "usage: bench/bench.sh [--accounts N] [--rows N] [--runs N] [--backends \"cpu gpu cuda\"]" >&2; exit 2 ;;
  esac
done

[ -x build/src/main/tallyvex-core ] || bash scripts/build.sh
exe=build/src/main/tallyvex-core
data="bench/data/${accounts}x${rows}"
if [ ! -f "$data/transactions.csv" ]; then
  echo "generating $data ..."
  build/tools/gen/tallyvex-gen "$data" --accounts "$accounts" --rows "$rows" --seed 7
fi
bytes=$(stat -c %s "$data/transactions.csv")
cat "$data/transactions.csv" "$data/balances.csv" > /dev/null  # into the page cache

median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

report() {  # name, file of "seconds kilobytes" lines
  local name="$1" file="$2" secs kb
  secs=$(awk '{print $1}' "$file" | median)
  kb=$(awk '{print $2}' "$file" | sort -n | tail -n1)
  awk -v n="$name" -v s="$secs" -v b="$bytes" -v r="$rows" -v kb="$kb" 'BEGIN {
    printf "%-6s median %7.3f s  %8.1f MB/s  %12.0f rows/s  peak RSS %7.1f MB\n", n, s, b / s / 1e6, r / s, kb / 1024 }'
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "data: $data ($bytes bytes of transactions.csv, $rows rows, $accounts accounts), $runs runs each"

for i in $(seq "$runs"); do
  /usr/bin/time -f "%e %M" -a -o "$tmp/wc" wc -l "$data/transactions.csv" > /dev/null
done
report "wc -l" "$tmp/wc"

for backend in $backends; do
  out="$tmp/out-$backend"
  ok=1
  for i in $(seq "$runs"); do
    if ! /usr/bin/time -f "%e %M" -a -o "$tmp/$backend" "$exe" bench "$data" "$out" --backend "$backend" > "$tmp/log" 2>&1; then
      echo "$backend: failed: $(tail -n 3 "$tmp/log")"
      ok=0
      break
    fi
  done
  [ "$ok" -eq 1 ] || continue
  report "$backend" "$tmp/$backend"
  sed 's/^/         /' "$tmp/log"
  if [ "$backend" != cpu ] && [ -d "$tmp/out-cpu" ]; then
    echo "         validate against cpu: $("$exe" validate --ref-dir "$tmp/out-cpu" --other-dir "$out" 2>&1 | tr '\n' ' ')"
  fi
done
