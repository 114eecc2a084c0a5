#!/usr/bin/env bash
# Long fuzzing run of every target, for the record of how far the parsers
# have been pushed.
#
#   bench/fuzz_long.sh [RUNS_PER_TARGET] [JOBS] [MAX_SECONDS_PER_TARGET]
#
# Builds the targets with clang 16 (build-fuzz/), then runs each target in one
# process until it has executed RUNS inputs (default 10,000,000) or MAX_SECONDS
# have passed (default 10800), JOBS targets at a time (default: all CPUs). One
# process per target keeps every input in that process's count and lets the
# leak check run after each input. FUZZ_TARGETS (e.g. "fuzz_del fuzz_mcp")
# picks targets; all run by default. The grown corpora stay in
# fuzz/corpus-work/ between runs. Prints each target's executions and rate; a
# crash, leak or timeout fails the run and names the reproducer.
#
# Memory: each process may hold 4 GiB, while a single allocation over 2 GiB
# still counts as a failure. fuzz_balances maps and moves tables of up to
# gigabytes at ever-new addresses, and AddressSanitizer's shadow memory behind
# those addresses stays resident: over ten million inputs that shadow alone
# brings the process to about 1.3 GB, though the target itself holds nothing
# between inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-10000000}"
jobs="${2:-$(nproc)}"
max_seconds="${3:-10800}"
CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALLYVEX_FUZZ=ON -DTALLYVEX_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz_targets --parallel "$(nproc)"

run_target() {
  local target="$1" runs="$2" max_seconds="$3"
  local name work
  name=$(basename "$target")
  work="fuzz/corpus-work/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -rn "fuzz/corpus/$name/." "$work/corpus/" 2>/dev/null || true
  if "$target" -runs="$runs" -max_total_time="$max_seconds" -timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=2048 \
       -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" > "$work/log" 2>&1; then
    local executed seconds
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
    seconds=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/log" | tail -n 1)
    echo "$name: $executed executions in ${seconds}s ($((executed / (seconds > 0 ? seconds : 1))) exec/s)"
  else
    tail -n 30 "$work/log"
    echo "$name failed; reproducer in $work/artifacts, log in $work/log" >&2
    return 1
  fi
}
export -f run_target

echo "== $runs runs per target (at most ${max_seconds}s each), $jobs at a time"
targets=()
for name in ${FUZZ_TARGETS:-$(cd build-fuzz/fuzz && ls -d fuzz_*)}; do
  [ -x "build-fuzz/fuzz/$name" ] || { echo "no fuzz target $name" >&2; exit 2; }
  targets+=("build-fuzz/fuzz/$name")
done
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {} "$runs" "$max_seconds"
