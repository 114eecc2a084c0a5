#!/usr/bin/env bash
# Installs everything the build, the tests, the GPU tier and the MPI program
# need on Debian 12: the package test checks the packages with lintian, the
# completion tests run zsh and fish, and the builds use ccache when present.
# Safe to run repeatedly: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

apt_packages=(
  build-essential cmake ninja-build g++ pkg-config
  libgtest-dev libcli11-dev nlohmann-json3-dev libssl-dev
  clang-16 libclang-rt-16-dev
  libvulkan1 libegl-dev libegl1 time
  openmpi-bin libopenmpi-dev
  dpkg-dev groff-base
  lintian ccache
  zsh fish
)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js may come from elsewhere with npm bundled; only ask Debian for it when
# the commands are missing (Debian's nodejs and npm are separate packages).
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

# lavapipe from the stock suite is too old for the WebGPU implementation, so the
# Vulkan driver comes from bookworm-backports. The backports source is derived
# from the machine's own Debian source, so no mirror is named here.
backports_file=/etc/apt/sources.list.d/tallyvex-backports.sources
need_backports_driver=1
if dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null | grep -q 'bpo'; then
  need_backports_driver=0
fi

updated=0
apt_update() { if [ "$updated" -eq 0 ]; then $SUDO apt-get update -qq; updated=1; fi; }

if [ "$need_backports_driver" -eq 1 ] && [ ! -f "$backports_file" ]; then
  src=""
  for f in /etc/apt/sources.list.d/debian.sources; do [ -f "$f" ] && src="$f"; done
  if [ -n "$src" ]; then
    # Copy the stanza whose suites are "bookworm bookworm-updates", renaming the suite.
    awk 'BEGIN{RS=""; ORS="\n\n"} /Suites:[ \t]*bookworm([ \t]|$)/ && !/security/ {
           sub(/Suites:[^\n]*/, "Suites: bookworm-backports"); print; exit }' "$src" \
      | $SUDO tee "$backports_file" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb .* bookworm main' /etc/apt/sources.list | head -n1 \
      | sed 's/ bookworm main/ bookworm-backports main/' \
      | $SUDO tee /etc/apt/sources.list.d/tallyvex-backports.list >/dev/null
  fi
  updated=0
fi

if [ "${#missing[@]}" -gt 0 ]; then
  apt_update
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ "$need_backports_driver" -eq 1 ]; then
  apt_update
  $SUDO apt-get install -y -qq --no-install-recommends -t bookworm-backports mesa-vulkan-drivers libvulkan1 \
    || echo "warning: could not install lavapipe from bookworm-backports; the GPU tier tests will be skipped" >&2
fi

# The WebGPU implementation and the MCP client used by the end-to-end test come
# from the npm registry, pinned by package-lock.json.
if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
