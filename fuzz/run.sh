#!/usr/bin/env bash
# Runs one fuzz target for a bounded time on a copy of its seed corpus.
#   fuzz/run.sh TARGET_BINARY SEED_DIR SECONDS [extra libFuzzer flags]
# Exits non-zero when the target crashes, leaks, times out or fails a check;
# the reproducer is kept under the work directory that it prints.
set -euo pipefail
target="$1"; seeds="$2"; seconds="$3"; shift 3
name=$(basename "$target")
work=$(mktemp -d "${TMPDIR:-/tmp}/tallyvex-$name-XXXXXX")
mkdir -p "$work/corpus"
[ -d "$seeds" ] && cp -r "$seeds/." "$work/corpus/"
cd "$work"
if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
     -print_final_stats=1 "$@" corpus > log 2>&1; then
  grep -E '^stat::number_of_executed_units|^Done' log || true
  rm -rf "$work"
else
  tail -n 40 log
  echo "$name failed; reproducer and log kept in $work" >&2
  exit 1
fi
