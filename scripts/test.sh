#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite three ways:
# the release build, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a bounded run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

echo "== tests (release build)"
bash scripts/build.sh -DTALLYVEX_WERROR=ON
ctest --test-dir build --output-on-failure --timeout 600 -j "$jobs"

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# Warnings are errors in the release build above. The instrumented builds
# keep them as warnings: with the sanitizers on, g++ 12 reports
# maybe-uninitialized inside the standard library's std::regex and
# std::function, which the same code without instrumentation does not.
BUILD_DIR=build-asan BUILD_TYPE=RelWithDebInfo bash scripts/build.sh -DTALLYVEX_SANITIZE=ON
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Each suite's CMakeLists.txt labels its tests that need this build to
# differ, with the reasons:
#   no_leak_check  leak checking off, where the GPU tier or Open MPI runs:
#                  their allocations outlive the leak report and cannot be
#                  told apart from the project's. Address and
#                  undefined-behaviour checks stay on.
#   release_only   not run here at all (a preloaded fault library, a bounded
#                  address space, or timing the slow start-up breaks).
# The gpu suite runs without leak checks too, for the same reason.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  ctest --test-dir build-asan --output-on-failure --timeout 900 -j "$jobs" -LE '^(gpu|no_leak_check|release_only)$'
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
  ctest --test-dir build-asan --output-on-failure --timeout 900 -j "$jobs" -L '^gpu$' -LE '^release_only$'
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
  ctest --test-dir build-asan --output-on-failure --timeout 900 -j "$jobs" -L '^no_leak_check$' -LE '^(gpu|release_only)$'

echo "== bounded fuzzing runs"
CXX=clang++-16 BUILD_DIR=build-fuzz BUILD_TYPE=RelWithDebInfo BUILD_TARGET=fuzz_targets bash scripts/build.sh \
  -DTALLYVEX_FUZZ=ON -DTALLYVEX_TESTS=OFF
ctest --test-dir build-fuzz --output-on-failure -j "$jobs"
