#!/usr/bin/env bash
# Benchmarks tallyvex-core-mpi on the generated data set with 1, 2 and 4 ranks.
#
#   bench/mpi_bench.sh [--accounts N] [--rows N] [--data DIR] [--runs N] [--ranks "1 2 4"] [--backend cpu|gpu]
#
# Defaults: 1,000,000 accounts, 100,000,000 rows (the set bench/bench.sh
# uses, generated once under bench/data/), 3 runs per rank count. --data
# names an input directory of another shape instead (sparse ids, say). Prints, per
# rank count, the medians over the runs of the read+agg, reduce and write
# times from rank 0's timing line (one rank runs the single-process path,
# which has no reduce), of the wall time of the whole mpirun, and of the
# largest peak resident memory of any rank, in MiB. Extra mpirun options come from MPIRUN_ARGS (default
# "--bind-to none", so that one rank may use every CPU as a plain process
# does). As root, set OMPI_ALLOW_RUN_AS_ROOT=1 and
# OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."

accounts=1000000
rows=100000000
runs=3
ranks_list="1 2 4"
backend=cpu
data=""
while [ $# -gt 0 ]; do
  case "$1" in
    --accounts) accounts="$2"; shift 2 ;;
    --rows) rows="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --ranks) ranks_list="$2"; shift 2 ;;
    --backend) backend="$2"; shift 2 ;;
    --data) data="$2"; shift 2 ;;
    *) echo "usage: bench/mpi_bench.sh [--accounts N] [--rows N] [--data DIR] [--runs N] [--ranks \"1 2 4\"] [--backend cpu|gpu]" >&2
       exit 2 ;;
  esac
done

exe=build/src/mpi/tallyvex-core-mpi
[ -x "$exe" ] || bash scripts/build.sh
[ -x "$exe" ] || { echo "tallyvex-core-mpi was not built (is MPI installed?)" >&2; exit 1; }
command -v mpirun >/dev/null || { echo "mpirun not found" >&2; exit 1; }
read -r -a mpirun_args <<< "${MPIRUN_ARGS:---bind-to none}"

if [ -n "$data" ]; then
  [ -f "$data/transactions.csv" ] || { echo "no transactions.csv in $data" >&2; exit 1; }
  rows=$(($(wc -l < "$data/transactions.csv") - 1))
  accounts=$(($(wc -l < "$data/balances.csv") - 1))
fi
data="${data:-bench/data/${accounts}x${rows}}"
if [ ! -f "$data/transactions.csv" ]; then
  echo "generating $data ..."
  build/tools/gen/tallyvex-gen "$data" --accounts "$accounts" --rows "$rows" --seed 7
fi
cat "$data/transactions.csv" "$data/balances.csv" > /dev/null  # into the page cache

median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) exit; if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
# The figure before "s" after `key` on each timing line, e.g. "reduce 0.08s":
# one per run, for the median.
figure() { grep -o "$1 [0-9.]*s" | sed -e "s/^$1 //" -e 's/s$//'; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "data: $data ($(stat -c %s "$data/transactions.csv") bytes, $rows rows, $accounts accounts), backend $backend, $runs runs each"
printf "%-6s %-28s %9s %9s %9s %9s %15s\n" ranks "timing line format" read+agg reduce write wall "peak RSS/rank"

for ranks in $ranks_list; do
  : > "$tmp/lines"
  : > "$tmp/wall"
  : > "$tmp/written"
  : > "$tmp/rss_max"
  for i in $(seq "$runs"); do
    rm -rf "$tmp/rss" && mkdir -p "$tmp/rss"
    start=$(date +%s.%N)
    # Every rank measures its own peak memory, named by its rank.
    mpirun --oversubscribe "${mpirun_args[@]}" -n "$ranks" \
      bash -c 'exec /usr/bin/time -f "%M" -o "$0/rank.${OMPI_COMM_WORLD_RANK:-0}" "$@"' "$tmp/rss" \
      "$exe" bench "$data" "$tmp/out" --backend "$backend" > "$tmp/stdout"
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN {print b - a}' >> "$tmp/wall"
    grep -E ' (threads|ranks x)' "$tmp/stdout" | tail -n1 >> "$tmp/lines" || true
    grep -o 'outputs in [0-9.]*s' "$tmp/stdout" | sed 's/[^0-9.]//g' >> "$tmp/written" || true
    cat "$tmp"/rss/rank.* | sort -n | tail -n1 >> "$tmp/rss_max"
  done
  read_agg=$(figure "read+agg" < "$tmp/lines" | median)
  reduce=$( (figure "reduce" < "$tmp/lines" || true) | median)
  write=$( (figure "write" < "$tmp/lines" || true; cat "$tmp/written") | median)
  wall=$(median < "$tmp/wall")
  rss=$(median < "$tmp/rss_max")
  printf "%-6s %-28s %9s %9s %9s %9.2f %11.1f MiB\n" "$ranks" "$(head -n1 "$tmp/lines" | cut -d, -f1)" \
    "${read_agg:-?}" "${reduce:--}" "${write:-?}" "$wall" "$(awk -v k="$rss" 'BEGIN {print k / 1024}')"
done
