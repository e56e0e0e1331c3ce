#!/bin/sh
# Builds the Debian packages (debian/) for one or more architectures at once with
# dpkg-buildpackage, each from a copy of the source tree (dpkg-buildpackage works inside the tree
# and puts the packages beside it). A foreign architecture (arm64, armhf) is cross-built with
# Debian's cross compilers and the target's -dev packages (multiarch), under the cross and nocheck
# build profiles. The packages are the three of debian/control, without the automatic debug
# symbol packages.
# Usage: debian-build.sh OUT_DIR JOBS ARCH...
#   writes OUT_DIR/*_ARCH.deb and OUT_DIR/build-ARCH.log, and prints the packages' paths
set -eu
out=$1 jobs=$2
shift 2
src=$(cd "$(dirname "$0")/.." && pwd)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
native=$(dpkg --print-architecture)
mkdir -p "$out"

# build ARCH: the packages of one architecture into OUT_DIR.
build() {
  arch=$1 work=$out/src-$1
  tree=$work/kx-smartcard-$version
  rm -rf "$work" "$out"/*_"$arch".deb "$out"/*_"$arch".buildinfo "$out"/*_"$arch".changes
  mkdir -p "$tree"
  # The files of the checkout (tracked, and new ones not ignored), else all but the build trees.
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$src" ls-files -z --cached --others --exclude-standard | (cd "$src" && xargs -0 tar -cf - --no-recursion) |
      tar -xf - -C "$tree"
  else
    tar -cf - -C "$src" --exclude-vcs --exclude=./build . | tar -xf - -C "$tree"
  fi
  if [ "$arch" = "$native" ]; then
    set -- -b
    options=noautodbgsym
  else
    set -- -b -a"$arch" -Pcross,nocheck
    options="noautodbgsym nocheck"
  fi
  (cd "$tree" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage "$@" --no-sign -j"$jobs") >"$out/build-$arch.log" 2>&1 || {
    tail -n 40 "$out/build-$arch.log" >&2
    echo "$0: dpkg-buildpackage for $arch failed, see $out/build-$arch.log" >&2
    return 1
  }
  mv "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$out/"
  rm -rf "$work"
}

pids=""
for arch; do
  build "$arch" &
  pids="$pids $!"
done
failed=0
for pid in $pids; do
  wait "$pid" || failed=1
done
[ $failed -eq 0 ] || exit 1
for arch; do
  ls "$out"/*_"$arch".deb
done
