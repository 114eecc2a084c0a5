#!/usr/bin/env bash
# Builds the Debian package(s) from a release build into BUILD_DIR (default
# build/): tallyvex-core_<version>_amd64.deb, and tallyvex-core-mpi beside it
# when the MPI executable is built. Extra arguments go to CMake's configure
# step, as for scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
bash scripts/build.sh "$@"
(cd "$build_dir" && cpack --config CPackConfig.cmake)
ls -1 "$build_dir"/*.deb
