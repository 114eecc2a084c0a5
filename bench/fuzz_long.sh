#!/usr/bin/env bash
# Long fuzzing run of every target, for the record of how far the parsers
# have been pushed.
#
#   bench/fuzz_long.sh [SECONDS_PER_TARGET] [JOBS]
#
# Builds the targets with clang 16 (build-fuzz/), then runs each for the given
# time (default 3600) with JOBS parallel workers (default: all CPUs), keeping
# the grown corpora in fuzz/corpus-work/ between runs. Prints the executions
# of each target; a crash, leak or timeout stops with the reproducer's path.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-3600}"
jobs="${2:-$(nproc)}"
CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALLYVEX_FUZZ=ON -DTALLYVEX_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz_targets --parallel "$(nproc)"
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work="fuzz/corpus-work/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -rn "fuzz/corpus/$name/." "$work/corpus/" 2>/dev/null || true
  echo "== $name: ${seconds}s, $jobs workers"
  "$target" -max_total_time="$seconds" -fork="$jobs" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="$work/artifacts/" -ignore_crashes=0 "$work/corpus" > "$work/log" 2>&1 || {
      tail -n 30 "$work/log"; echo "$name failed; see $work/artifacts" >&2; exit 1; }
  # With -fork the workers report their executions in the parent's log.
  grep -E 'DONE|INFO: fuzzed for' "$work/log" | tail -n 2
done
