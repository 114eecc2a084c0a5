#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite three ways:
# the release build, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a bounded run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

echo "== tests (release build)"
bash scripts/build.sh
ctest --test-dir build --output-on-failure --timeout 600 -j "$jobs"

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
BUILD_DIR=build-asan BUILD_TYPE=RelWithDebInfo bash scripts/build.sh -DTALLYVEX_SANITIZE=ON
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Leak checking is off only where the GPU tier runs: lavapipe, the software
# Vulkan driver that the WebGPU implementation loads, keeps allocations it
# never frees and is unloaded before the leak report is made, so its leaks
# cannot be told apart from the project's. Address and undefined-behaviour
# checks stay on for those tests too.
# The MPI tests are treated the same way: Open MPI keeps allocations of its
# own until the process ends.
gpu_users='^(BenchTool\.DeviceBackendsRunTheirTiers|Differential\..*|Cli\.StrictRefusesWhatTheLenientRulesRead|MpiExe\..*|mpi_ranks_[0-9]+)$'
# Eight tests run in the release suite only: five preload a fault
# library, which must not come before the sanitizer's runtime; two bound the
# address space, which the sanitizer's shadow memory alone exceeds; and one
# needs the first of two runs still going when the second has started and
# failed, which the sanitizer's slow process start-up cannot promise.
not_sanitized='^(Safety\.(EveryFailingWriteSyncRenameOrCloseLeavesTheEarlierOutputs|ReportsLargerThanAWriteBlockSurviveFailedAndRefusedDirectWrites|EndlessInputsEndWithAClearErrorWithinLimits|ShortOfMemoryOrThreadsARunFailsWithAnErrorOrFinishes|WithoutAnyThreadTheWorkRunsOnTheMainThreadAlone|ASecondBenchIntoABusyDirectoryFailsAtOnce)|MpiExe\.RanksWriteWholeReportsWhereDirectIOIsRefused|CudaExe\.WithoutAThreadToParseTheRunEndsWithAnErrorAndKeepsTheReports)$'
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  ctest --test-dir build-asan --output-on-failure --timeout 900 -j "$jobs" -LE gpu -E "$gpu_users|$not_sanitized"
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
  ctest --test-dir build-asan --output-on-failure --timeout 900 -j "$jobs" -L gpu
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
  ctest --test-dir build-asan --output-on-failure --timeout 900 -j "$jobs" -R "$gpu_users" -E "$not_sanitized"

echo "== bounded fuzzing runs"
CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALLYVEX_FUZZ=ON -DTALLYVEX_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz_targets --parallel "$jobs"
ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
