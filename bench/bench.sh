#!/usr/bin/env bash
# Benchmarks the job end to end on generated data sets.
#
#   bench/bench.sh [--shape standard|many|both] [--accounts N --rows N] [--runs N] [--backends "cpu gpu"]
#                  [--no-strict] [--summary] [--svg FILE] [--against EXE] [--stages]
#
# Shapes: standard is 1,000,000 accounts and 100,000,000 rows (about 1.48 GB
# of transactions.csv); many is 20,000,000 accounts and 20,000,000 rows,
# where loading balances.csv and writing the reports dominate. Default: both.
# --accounts and --rows together name one other shape. Each data set is
# generated once under bench/data/ and reused.
#
# Every round runs `cat` and `wc -l` on transactions.csv and then each
# backend once, so that all commands see the same machine load; after 5
# rounds (default) it prints per command the median wall time, MB/s and rows/s
# of transactions.csv, the best wall time, the median processor time (user
# plus system, over all threads), the peak resident memory, and the median as
# a ratio to `cat` (reading the file) and to `wc -l` (a plain scan of it). A
# best time far below the median, with more system time, marks rounds that
# waited on the machine rather than on the job (see the README). The load
# average is printed before and after, since other work on the machine moves
# every figure. Each backend also runs with --strict, as "<backend>+strict"
# in the same rounds, with its median also as a ratio to the backend's
# default run; --no-strict leaves those runs out.
#
# --summary also runs the cpu backend with `--summary FILE` (the audit
# record, whose input digests read transactions.csv once more) as
# "cpu+summary", with its median as a ratio to the cpu backend's run.
#
# --against EXE also runs another build of tallyvex-core (an older commit's,
# say) with the cpu backend as "before" (and "before+strict") in the same
# rounds, so that a change is measured in paired runs under the same load;
# its reports are validated against the cpu backend's.
#
# --stages runs tools/stages' tallyvex-stages on each data set instead of the
# timed runs: the cpu tier's row loop on one thread with the file in memory,
# in nanoseconds per row for the first-stage scan, the conversion of lines to
# numbers and the table updates, at every kernel level the processor has
# (median of --runs rounds).
#
# --svg FILE also draws the table as a bar chart: per data set, one bar per
# command (the backends and the cat and wc -l baselines) for the median wall
# time and one for the peak resident memory.
set -euo pipefail
cd "$(dirname "$0")/.."

shape=both
accounts=""
rows=""
runs=5
backends="cpu gpu"
strict=1
summary=0
svg=""
against=""
stages=0
usage() {
  echo "usage: bench/bench.sh [--shape standard|many|both] [--accounts N --rows N] [--runs N] [--backends \"cpu gpu cuda\"] [--no-strict] [--summary] [--svg FILE] [--against EXE] [--stages]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --shape) shape="$2"; shift 2 ;;
    --accounts) accounts="$2"; shift 2 ;;
    --rows) rows="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --backends) backends="$2"; shift 2 ;;
    --no-strict) strict=0; shift ;;
    --summary) summary=1; shift ;;
    --svg) [ $# -ge 2 ] || usage; svg="$2"; shift 2 ;;
    --against) [ $# -ge 2 ] || usage; against="$2"; shift 2 ;;
    --stages) stages=1; shift ;;
    *) usage ;;
  esac
done
if [ -n "$accounts$rows" ]; then
  [ -n "$accounts" ] && [ -n "$rows" ] || usage
  shapes="${accounts}x${rows}"
else
  case "$shape" in
    standard) shapes="1000000x100000000" ;;
    many) shapes="20000000x20000000" ;;
    both) shapes="1000000x100000000 20000000x20000000" ;;
    *) usage ;;
  esac
fi

variants=""
for backend in $backends; do
  variants="$variants $backend"
  [ "$strict" -eq 1 ] && variants="$variants $backend+strict"
done
if [ -n "$against" ]; then
  [ -x "$against" ] && [ ! -d "$against" ] || { echo "bench/bench.sh: $against is not an executable" >&2; exit 2; }
  variants="$variants before"
  [ "$strict" -eq 1 ] && variants="$variants before+strict"
fi
[ "$summary" -eq 1 ] && variants="$variants cpu+summary"

[ -x build/src/main/tallyvex-core ] && [ -x build/tools/stages/tallyvex-stages ] || bash scripts/build.sh
exe=build/src/main/tallyvex-core
# The program a variant runs, and the backend it names.
variant_exe() { case "$1" in before | before+strict) echo "$against" ;; *) echo "$exe" ;; esac; }
variant_backend() { local b="${1%+*}"; [ "$b" = before ] && b=cpu; echo "$b"; }

median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

bench_shape() {  # accounts, rows
  local accounts="$1" rows="$2" data bytes name cat_s wc_s
  data="bench/data/${accounts}x${rows}"
  if [ ! -f "$data/transactions.csv" ]; then
    echo "generating $data ..."
    build/tools/gen/tallyvex-gen "$data" --accounts "$accounts" --rows "$rows" --seed 7
  fi
  bytes=$(stat -c %s "$data/transactions.csv")
  if [ "$stages" -eq 1 ]; then
    build/tools/stages/tallyvex-stages "$data" --rounds "$runs"
    return
  fi
  cat "$data/transactions.csv" "$data/balances.csv" > /dev/null  # into the page cache
  rm -f "$tmp"/t-* "$tmp"/log-*
  echo "data: $data ($bytes bytes of transactions.csv, $rows rows, $accounts accounts), $runs rounds, load average before: $(load)"

  local failed=" "
  for i in $(seq "$runs"); do
    /usr/bin/time -f "%e %M %U %S" -a -o "$tmp/t-cat" cat "$data/transactions.csv" > /dev/null
    /usr/bin/time -f "%e %M %U %S" -a -o "$tmp/t-wc" wc -l "$data/transactions.csv" > /dev/null
    for variant in $variants; do
      case "$failed" in *" $variant "*) continue ;; esac
      local flags=()
      [ "$variant" != "${variant%+strict}" ] && flags=(--strict)
      [ "$variant" != "${variant%+summary}" ] && flags=(--summary "$tmp/record.json")
      # Each run writes and syncs its reports; without this, the next run
      # would also wait on the disk for the previous one's.
      sync
      if ! /usr/bin/time -f "%e %M %U %S" -a -o "$tmp/t-$variant" "$(variant_exe "$variant")" bench "$data" \
          "$tmp/out-$variant" --backend "$(variant_backend "$variant")" "${flags[@]}" > "$tmp/log-$variant" 2>&1; then
        echo "$variant: failed: $(tail -n 3 "$tmp/log-$variant")"
        failed="$failed$variant "
      fi
    done
  done

  cat_s=$(awk '{print $1}' "$tmp/t-cat" | median)
  wc_s=$(awk '{print $1}' "$tmp/t-wc" | median)
  for name in cat wc $variants; do
    case "$failed" in *" $name "*) continue ;; esac
    local secs best cpu kb label="$name"
    [ "$name" = wc ] && label="wc -l"
    secs=$(awk '{print $1}' "$tmp/t-$name" | median)
    best=$(awk '{print $1}' "$tmp/t-$name" | sort -n | head -n1)
    cpu=$(awk '{print $3 + $4}' "$tmp/t-$name" | median)
    kb=$(awk '{print $2}' "$tmp/t-$name" | sort -n | tail -n1)
    # A strict or summary run is also given as a ratio to its backend's
    # default run.
    local base_name="" base_s=0
    if [ "$name" != "${name%+*}" ] && [ -f "$tmp/t-${name%+*}" ]; then
      base_name="${name%+*}"
      base_s=$(awk '{print $1}' "$tmp/t-$base_name" | median)
    fi
    awk -v n="$label" -v s="$secs" -v b="$bytes" -v r="$rows" -v kb="$kb" -v best="$best" -v cpu="$cpu" -v c="$cat_s" -v w="$wc_s" \
        -v bn="$base_name" -v bs="$base_s" 'BEGIN {
      if (s <= 0) s = 0.001
      printf "%-13s median %7.3f s  %8.1f MB/s  %12.0f rows/s  best %7.3f s  cpu %6.2f s  peak RSS %7.1f MB  %6.2fx cat  %6.2fx wc -l",
             n, s, b / s / 1e6, r / s, best, cpu, kb / 1024, s / (c > 0 ? c : 0.001), s / (w > 0 ? w : 0.001)
      if (bn != "" && bs > 0) printf "  %5.2fx %s", s / bs, bn
      printf "\n" }'
    # One line per bar pair for the chart: data set, command, seconds, MB.
    echo "$accounts accounts, $rows rows|$label|$secs|$(awk -v kb="$kb" 'BEGIN {printf "%.1f", kb / 1024}')" >> "$tmp/chart"
    if [ -f "$tmp/log-$name" ]; then sed 's/^/         /' "$tmp/log-$name"; fi
    if [ "$name" != cpu ] && [ -f "$tmp/log-$name" ] && [ -d "$tmp/out-cpu" ]; then
      echo "         validate against cpu: $("$exe" validate --ref-dir "$tmp/out-cpu" --other-dir "$tmp/out-$name" 2>&1 | tr '\n' ' ')"
    fi
  done
  echo "load average after: $(load)"
  rm -rf "$tmp"/out-*
}

# Draws the chart lines as an SVG: two panels side by side (wall time,
# peak memory), one group of bars per data set, each bar labelled with its
# command and value.
draw_svg() {  # chart lines, output file
  awk -F'|' '
    function esc(t) { gsub(/&/, "\\&amp;", t); gsub(/</, "\\&lt;", t); gsub(/>/, "\\&gt;", t); return t }
    { set[NR] = $1; cmd[NR] = $2; secs[NR] = $3 + 0; mb[NR] = $4 + 0
      if (secs[NR] > max_s) max_s = secs[NR]
      if (mb[NR] > max_mb) max_mb = mb[NR]
      if (NR == 1 || set[NR] != set[NR - 1]) groups++ }
    END {
      if (max_s <= 0) max_s = 1
      if (max_mb <= 0) max_mb = 1
      bar = 18; label = 120; width = 300; gap = 28; top = 50
      height = top + NR * bar + groups * gap + 20
      printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" font-size=\"12\">\n", 2 * (label + width + 90), height
      printf "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
      printf "<text x=\"%d\" y=\"20\" font-weight=\"bold\">median wall time (s)</text>\n", label
      printf "<text x=\"%d\" y=\"20\" font-weight=\"bold\">peak resident memory (MB)</text>\n", 2 * label + width + 90
      y = top
      for (i = 1; i <= NR; i++) {
        if (i == 1 || set[i] != set[i - 1]) {
          y += gap
          printf "<text x=\"4\" y=\"%d\" font-style=\"italic\">%s</text>\n", y - 8, esc(set[i])
        }
        base = (cmd[i] == "cat" || cmd[i] == "wc -l")
        colour = base ? "#999999" : (cmd[i] ~ /strict/ ? "#d9822b" : "#2b6cb0")
        for (p = 0; p < 2; p++) {
          x0 = p * (label + width + 90)
          v = p == 0 ? secs[i] : mb[i]
          w = v / (p == 0 ? max_s : max_mb) * width
          printf "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", x0 + label - 6, y + bar - 5, esc(cmd[i])
          printf "<rect x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\"/>\n", x0 + label, y, w, bar - 4, colour
          printf "<text x=\"%.1f\" y=\"%d\">%s</text>\n", x0 + label + w + 4, y + bar - 5, p == 0 ? sprintf("%.3f", v) : sprintf("%.1f", v)
        }
        y += bar
      }
      printf "</svg>\n"
    }' "$1" > "$2.tmp" && mv "$2.tmp" "$2"
}

for s in $shapes; do
  bench_shape "${s%x*}" "${s#*x}"
done
if [ -n "$svg" ] && [ -f "$tmp/chart" ]; then
  draw_svg "$tmp/chart" "$svg"
  echo "chart: $svg"
fi
