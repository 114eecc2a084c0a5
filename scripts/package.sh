#!/usr/bin/env bash
# Builds the Debian packages from this checkout, a fresh clone included:
# tallyvex-core_<version>_amd64.deb, and tallyvex-core-mpi beside it when MPI
# is found, in PACKAGE_BUILD_DIR (default build-package/, apart from the
# developer's build/, whose tests stay configured). Only what the packages
# ship is built (no tests), with warnings as errors as in the release build,
# and the installed files are stripped. Extra arguments go to CMake's
# configure step, as for scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${PACKAGE_BUILD_DIR:-build-package}"

# The gpu tier needs the WebGPU library, which comes from npm (pinned by
# package-lock.json); a package without it would lack the tier, so it is
# fetched here or the build stops.
webgpu=node_modules/bun-webgpu-linux-x64/libwebgpu_wrapper.so
if [ ! -f "$webgpu" ]; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "error: $webgpu is missing and npm is not installed: the packages would have no gpu tier." >&2
    echo "Run 'bash scripts/setup.sh' (it installs Node.js, npm and the library), then run this again." >&2
    exit 1
  fi
  echo "== fetching the WebGPU library (npm ci)"
  npm ci --no-audit --no-fund --loglevel=error --prefer-offline || {
    echo "error: 'npm ci' could not fetch the WebGPU library: the packages would have no gpu tier." >&2
    exit 1
  }
  [ -f "$webgpu" ] || { echo "error: 'npm ci' did not install $webgpu" >&2; exit 1; }
fi

echo "== building the product in $build_dir"
BUILD_DIR="$build_dir" bash scripts/build.sh -DTALLYVEX_TESTS=OFF -DTALLYVEX_WERROR=ON "$@"
echo "== packaging"
(cd "$build_dir" && cpack --config CPackConfig.cmake >cpack.log 2>&1) || {
  cat "$build_dir/cpack.log" >&2
  exit 1
}
core=$(ls "$build_dir"/tallyvex-core_*.deb)
contents=$(dpkg-deb -c "$core")
grep -q '/usr/lib/tallyvex/libwebgpu_wrapper.so$' <<<"$contents" || {
  echo "error: $core has no WebGPU library" >&2
  exit 1
}
ls -1 "$build_dir"/*.deb
