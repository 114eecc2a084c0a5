#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default build/) with CMake and Ninja;
# BUILD_TARGET, when set, builds that target only. Extra arguments go to
# CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
# Only CMake's warnings and errors are shown (a missing WebGPU package, say);
# its progress lines are not. pipefail keeps a failed configure fatal.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" --log-level=WARNING "$@" 2>&1 |
  { grep -v -e '^-- Configuring done' -e '^-- Generating done' -e '^-- Build files have been written to: ' || true; }
cmake --build "$build_dir" --parallel "$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
