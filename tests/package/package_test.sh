#!/usr/bin/env bash
# Builds the Debian package from a finished build, unpacks it into a staging
# root and runs the installed tool from there: --version against the
# package's own version field, the cpu tier, and the gpu tier, which must
# load the WebGPU library shipped in the package. Then installs with CMake
# into a prefix and removes it again with the uninstall target.
# Usage: package_test.sh BUILD_DIR WORK_DIR TALLYVEX_GEN
set -euo pipefail
build=$(realpath "$1")
work=$2
gen=$3

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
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

echo "== package"
cpack --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack could not build the package"
}
debs=("$work"/deb/tallyvex-core_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one tallyvex-core package, found: ${debs[*]}"
deb=${debs[0]}
dpkg-deb -I "$deb"
version=$(dpkg-deb -f "$deb" Version)
[ "$(dpkg-deb -f "$deb" Package)" = tallyvex-core ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libgcc-s1; do
  [[ "$depends" == *"$lib "* ]] || fail "Depends lacks $lib: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
for p in libvulkan1 mesa-vulkan-drivers; do
  [[ "$recommends" == *"$p"* ]] || fail "Recommends lacks $p: $recommends"
done

root="$work/root"
dpkg-deb -x "$deb" "$root"
tool="$root/usr/bin/tallyvex-core"
doc="$root/usr/share/doc/tallyvex-core"
for f in "$doc/LICENSE" "$doc/NOTICE" "$doc/CHANGELOG.md" "$doc/copyright" "$doc/bun-webgpu-linux-x64/LICENSE" \
  "$root/usr/lib/tallyvex/libwebgpu_wrapper.so" "$root/usr/share/man/man1/tallyvex-core.1.gz"; do
  [ -s "$f" ] || fail "the package lacks $f"
done
[[ "$(readelf -d "$tool")" == *"[\$ORIGIN/../lib/tallyvex]"* ]] || fail "no relative run path in $tool"

# The manual page must render without a single groff warning.
zcat "$root/usr/share/man/man1/tallyvex-core.1.gz" | groff -man -ww -z -Tutf8 2>"$work/groff.err"
[ ! -s "$work/groff.err" ] || { cat "$work/groff.err" >&2; fail "the manual page has roff errors"; }

# The MPI executable, when this build has it, comes in a package of its own
# so that the tool itself never pulls in MPI.
mpi_debs=("$work"/deb/tallyvex-core-mpi_*.deb)
if [ -f "${mpi_debs[0]}" ]; then
  [[ "$depends" != *mpi* ]] || fail "tallyvex-core depends on MPI: $depends"
  [[ "$(dpkg-deb -f "${mpi_debs[0]}" Depends)" == *"tallyvex-core (= $version)"* ]] ||
    fail "tallyvex-core-mpi does not depend on tallyvex-core $version"
  dpkg-deb -x "${mpi_debs[0]}" "$root"
  [[ "$(readelf -d "$root/usr/bin/tallyvex-core-mpi")" == *"[\$ORIGIN/../lib/tallyvex]"* ]] ||
    fail "no relative run path in tallyvex-core-mpi"
  [[ "$(cat "$root/usr/share/doc/tallyvex-core-mpi/copyright")" == tallyvex-core-mpi* ]] ||
    fail "tallyvex-core-mpi has no copyright file of its own"
fi

echo "== installed tool"
[ "$("$tool" --version)" = "tallyvex-core $version" ] || fail "--version does not carry the package version $version"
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

echo "== cmake --install and the uninstall target"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
[ "$("$prefix/bin/tallyvex-core" --version)" = "tallyvex-core $version" ] || fail "--version of the CMake install"
[ -f "$prefix/lib/tallyvex/libwebgpu_wrapper.so" ] || fail "the CMake install lacks the WebGPU library"
cmake --build "$build" --target uninstall >/dev/null
left=$(find "$prefix" \( -type f -o -type l \) -print)
[ -z "$left" ] || fail "uninstall left files behind: $left"
[ ! -e "$prefix/lib/tallyvex" ] && [ ! -e "$prefix/share/doc/tallyvex-core" ] &&
  [ ! -e "$prefix/share/doc/tallyvex-core-mpi" ] || fail "uninstall left the project's folders"

rm -rf "$work/root" "$work/prefix" "$work/deb/_CPack_Packages"
echo "package test passed: $(basename "$deb")"
