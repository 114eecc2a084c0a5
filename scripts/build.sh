#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default build/) with CMake and Ninja;
# BUILD_TARGET, when set, builds that target only. Extra arguments go to
# CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
# With ccache installed, objects are cached by their paths relative to the
# checkout, so another checkout (a fresh clone that builds the packages)
# reuses this one's when the flags are the same.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Only CMake's warnings and errors are shown (a missing WebGPU package, say);
# its progress lines are not. pipefail keeps a failed configure fatal.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" --log-level=WARNING "${launcher[@]}" "$@" 2>&1 |
  { grep -v -e '^-- Configuring done' -e '^-- Generating done' -e '^-- Build files have been written to: ' || true; }
cmake --build "$build_dir" --parallel "$(nproc)" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
