#!/usr/bin/env bash
# Builds the Debian packages as a user would, with scripts/package.sh in a
# fresh clone of the checkout's HEAD, and checks them: their control fields,
# Debian policy through lintian (clean at error level), the files they ship
# (the WebGPU library, stripped; completions; compressed docs and changelogs;
# a machine-readable copyright), then the installed tool from a staging root:
# --version against the package's own version field, the cpu tier, and the
# gpu tier, which must load the WebGPU library shipped in the package. As
# root, it installs both packages with dpkg, runs the gpu tier from /usr,
# removes both with one command and checks that nothing is left; otherwise
# it ends with the skip status once the rest has passed. Last, it installs
# the build with CMake into a prefix and removes it with the uninstall
# target.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR WORK_DIR TALLYVEX_GEN [CMAKE_ARGS...]
set -euo pipefail
source_dir=$(realpath "$1")
build=$(realpath "$2")
work=$3
gen=$4
shift 4
SKIP=77

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
started=$SECONDS
phase() { echo "== $* (at $((SECONDS - started))s)"; }
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")

# `cmake --install` below rewrites the build's manifest; keep a developer's
# own install uninstallable.
manifest="$build/install_manifest.txt"
if [ -f "$manifest" ]; then cp "$manifest" "$work/manifest.saved"; fi
restore() {
  if [ -f "$work/manifest.saved" ]; then cp "$work/manifest.saved" "$manifest"; else rm -f "$manifest"; fi
}
trap restore EXIT

phase "package.sh in a fresh clone"
git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || {
  echo "SKIP: $source_dir is no git checkout to clone"
  exit $SKIP
}
# The clone sits under the build tree, so that ccache (whose base directory
# is the checkout) finds the objects of this build under the same relative
# paths.
git clone -q "$source_dir" "$work/clone"
PACKAGE_BUILD_DIR=build-package bash "$work/clone/scripts/package.sh" "$@" >"$work/package.log" 2>&1 || {
  tail -n 60 "$work/package.log" >&2
  fail "scripts/package.sh failed in a fresh clone"
}
debs=("$work"/clone/build-package/tallyvex-core_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one tallyvex-core package, found: ${debs[*]}"
deb=${debs[0]}
mpi_debs=("$work"/clone/build-package/tallyvex-core-mpi_*.deb)
mpi_deb=""
if [ -f "${mpi_debs[0]}" ]; then mpi_deb=${mpi_debs[0]}; fi
grep -q -e 'Building CXX object tests/' -e 'tallyvex-gen' "$work/package.log" && fail "package.sh built more than the product"

phase "control fields"
dpkg-deb -I "$deb"
version=$(dpkg-deb -f "$deb" Version)
# The tool's own version is the package's without the Debian revision.
upstream=${version%-*}
[ "$upstream" != "$version" ] || fail "the version $version has no Debian revision"
[ "$(dpkg-deb -f "$deb" Package)" = tallyvex-core ] || fail "package name"
[[ "$(dpkg-deb -f "$deb" Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] ||
  fail "Maintainer is no name with an address: $(dpkg-deb -f "$deb" Maintainer)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libgcc-s1; do
  [[ "$depends" == *"$lib "* ]] || fail "Depends lacks $lib: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
for p in libvulkan1 mesa-vulkan-drivers; do
  [[ "$recommends" == *"$p"* ]] || fail "Recommends lacks $p: $recommends"
done
# lib/tallyvex is private, found through the run path: no ldconfig run for it.
dpkg-deb -e "$deb" "$work/control"
for script in postinst postrm triggers; do
  [ ! -e "$work/control/$script" ] || fail "the package has a $script: $(cat "$work/control/$script")"
done

phase "lintian"
# Clean at error level; warnings are shown for whoever reads the log. The
# spelling check of binaries, which reads every string of the 16 MB WebGPU
# library for typos at info level, is left out for time.
lintian --fail-on error --tag-display-limit 0 -X binaries/spelling "$deb" ${mpi_deb:+"$mpi_deb"} | tee "$work/lintian.log" ||
  fail "lintian reports errors"

phase "contents"
root="$work/root"
dpkg-deb -x "$deb" "$root"
tool="$root/usr/bin/tallyvex-core"
doc="$root/usr/share/doc/tallyvex-core"
lib="$root/usr/lib/tallyvex/libwebgpu_wrapper.so"
for f in "$doc/LICENSE" "$doc/NOTICE" "$doc/changelog.gz" "$doc/README.md.gz" "$doc/changelog.Debian.gz" \
  "$doc/copyright" "$doc/bun-webgpu-linux-x64/LICENSE" "$lib" "$root/usr/share/man/man1/tallyvex-core.1.gz" \
  "$root/usr/share/bash-completion/completions/tallyvex-core" "$root/usr/share/zsh/vendor-completions/_tallyvex-core" \
  "$root/usr/share/fish/vendor_completions.d/tallyvex-core.fish"; do
  [ -s "$f" ] || fail "the package lacks $f"
done
[[ "$(readelf -d "$tool")" == *"[\$ORIGIN/../lib/tallyvex]"* ]] || fail "no relative run path in $tool"
for f in "$tool" "$lib"; do
  readelf -S "$f" | grep -q -e ' \.symtab' -e ' \.debug_' && fail "$f is not stripped"
done
[[ "$(zcat "$doc/changelog.Debian.gz")" == "tallyvex-core ($version) "* ]] ||
  fail "changelog.Debian.gz does not start with this version: $(zcat "$doc/changelog.Debian.gz" | head -n1)"
copyright=$(cat "$doc/copyright")
[[ "$copyright" == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"* ]] ||
  fail "the copyright file is not in the machine-readable format"
webgpu_license=$(sed -n 's/^ *"license": *"\(.*\)",*$/\1/p' "$source_dir/node_modules/bun-webgpu-linux-x64/package.json")
[[ "$copyright" == *$'Files: usr/lib/tallyvex/libwebgpu_wrapper.so\n'*$'\nLicense: '"$webgpu_license"$'\n'* ]] ||
  fail "the copyright file does not give the WebGPU library's licence $webgpu_license"

# The manual page must render without a single groff warning, and carries
# the release date.
zcat "$root/usr/share/man/man1/tallyvex-core.1.gz" | groff -man -ww -z -Tutf8 2>"$work/groff.err"
[ ! -s "$work/groff.err" ] || { cat "$work/groff.err" >&2; fail "the manual page has roff errors"; }
zcat "$root/usr/share/man/man1/tallyvex-core.1.gz" | grep -q '^\.TH TALLYVEX-CORE 1 "[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]" ' ||
  fail "the manual page has no date"

# The MPI executable, when this build has it, comes in a package of its own
# so that the tool itself never pulls in MPI.
if [ -n "$mpi_deb" ]; then
  [[ "$depends" != *mpi* ]] || fail "tallyvex-core depends on MPI: $depends"
  [[ "$(dpkg-deb -f "$mpi_deb" Depends)" == *"tallyvex-core (= $version)"* ]] ||
    fail "tallyvex-core-mpi does not depend on tallyvex-core $version"
  [[ "$(dpkg-deb -f "$mpi_deb" Recommends)" == *openmpi-bin* ]] ||
    fail "tallyvex-core-mpi does not recommend openmpi-bin, which has mpirun"
  dpkg-deb -x "$mpi_deb" "$root"
  [[ "$(readelf -d "$root/usr/bin/tallyvex-core-mpi")" == *"[\$ORIGIN/../lib/tallyvex]"* ]] ||
    fail "no relative run path in tallyvex-core-mpi"
  [[ "$(cat "$root/usr/share/doc/tallyvex-core-mpi/copyright")" == *"package tallyvex-core-mpi."* ]] ||
    fail "tallyvex-core-mpi has no copyright file of its own"
  [ -s "$root/usr/share/doc/tallyvex-core-mpi/changelog.Debian.gz" ] || fail "tallyvex-core-mpi has no changelog.Debian.gz"
fi

phase "the unpacked tool"
[ "$("$tool" --version)" = "tallyvex-core $upstream" ] || fail "--version does not carry the package version $version"
"$gen" "$work/in" --accounts 2000 --rows 50000 --seed 7 >/dev/null
"$tool" bench "$work/in" "$work/out-cpu" | tee "$work/cpu.out"
[[ "$(cat "$work/cpu.out")" == "cpu: "* ]] || fail "no cpu timing line"

# The gpu tier must run on the library from the package, not on the copy in
# the source tree that this build also knows about.
LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" "$tool" bench "$work/in" "$work/out-gpu" --backend gpu
# The loader logs every attempt; only a mapped library gets a link map.
grep -qF "file=$root/usr/lib/tallyvex/libwebgpu_wrapper.so [0];  generating link map" "$work"/ld.* ||
  fail "the gpu tier did not load the packaged WebGPU library"
[ "$("$tool" validate --ref-dir "$work/out-cpu" --other-dir "$work/out-gpu")" = IDENTICAL ] ||
  fail "the installed gpu tier's reports differ from the cpu tier's"

phase "cmake --install and the uninstall target"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
[ "$("$prefix/bin/tallyvex-core" --version)" = "tallyvex-core $upstream" ] || fail "--version of the CMake install"
[ -f "$prefix/lib/tallyvex/libwebgpu_wrapper.so" ] || fail "the CMake install lacks the WebGPU library"
cmake --build "$build" --target uninstall >/dev/null
left=$(find "$prefix" \( -type f -o -type l \) -print)
[ -z "$left" ] || fail "uninstall left files behind: $left"
[ ! -e "$prefix/lib/tallyvex" ] && [ ! -e "$prefix/share/doc/tallyvex-core" ] &&
  [ ! -e "$prefix/share/doc/tallyvex-core-mpi" ] || fail "uninstall left the project's folders"

phase "dpkg install and removal"
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing the packages with dpkg needs root; every other check passed"
  exit $SKIP
fi
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in tallyvex-core tallyvex-core-mpi; do
  if installed "$p"; then
    echo "SKIP: $p is installed on this machine already; the test does not replace it"
    exit $SKIP
  fi
done
dpkg -i "$deb" ${mpi_deb:+"$mpi_deb"} >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
packages=(tallyvex-core)
if [ -n "$mpi_deb" ]; then packages+=(tallyvex-core-mpi); fi
files=$(dpkg -L "${packages[@]}" | sort -u)
[ "$(/usr/bin/tallyvex-core --version)" = "tallyvex-core $upstream" ] || fail "--version of the installed tool"
LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld-installed" /usr/bin/tallyvex-core bench "$work/in" "$work/out-installed" --backend gpu
grep -qF "file=/usr/lib/tallyvex/libwebgpu_wrapper.so [0];  generating link map" "$work"/ld-installed.* ||
  fail "the installed gpu tier did not load /usr/lib/tallyvex/libwebgpu_wrapper.so"
[ "$(/usr/bin/tallyvex-core validate --ref-dir "$work/out-cpu" --other-dir "$work/out-installed")" = IDENTICAL ] ||
  fail "the installed gpu tier's reports differ from the cpu tier's"
for f in /usr/share/bash-completion/completions/tallyvex-core /usr/share/zsh/vendor-completions/_tallyvex-core \
  /usr/share/fish/vendor_completions.d/tallyvex-core.fish; do
  grep -qxF "$f" <<<"$files" && [ -s "$f" ] || fail "the completion $f is not installed"
done
# The one removal command for both packages, which works whether or not the
# MPI package is installed.
dpkg -r tallyvex-core-mpi tallyvex-core >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
for p in "${packages[@]}"; do
  ! installed "$p" || fail "$p is still installed"
done
left=""
while IFS= read -r f; do
  # Folders that other packages share (/usr/bin) stay; the project's own go.
  if [ -d "$f" ] && [[ "$f" != *tallyvex* ]]; then continue; fi
  if [ -e "$f" ] || [ -L "$f" ]; then left+="$f "; fi
done <<<"$files"
[ -z "$left" ] || fail "removal left behind: $left"

rm -rf "$work/root" "$work/prefix" "$work/clone"
echo "package test passed in $((SECONDS - started))s: $(basename "$deb") ${mpi_deb:+$(basename "$mpi_deb")}"
