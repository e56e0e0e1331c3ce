#!/bin/sh
# Builds the Debian packages (debian/) for one architecture with dpkg-buildpackage, from a copy
# of the source tree (dpkg-buildpackage works inside the tree and puts the packages beside it).
# A foreign architecture (arm64, armhf) is cross-built with Debian's cross compilers and the
# target's -dev packages (multiarch), under the cross and nocheck build profiles. The packages
# are the three of debian/control, without the automatic debug symbol packages.
# Usage: debian-build.sh ARCH OUT_DIR [JOBS]
#   writes OUT_DIR/*_ARCH.deb and OUT_DIR/build-ARCH.log, and prints the packages' paths
set -eu
arch=$1 out=$2 jobs=${3:-$(nproc)}
src=$(cd "$(dirname "$0")/.." && pwd)
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
work=$out/src-$arch
tree=$work/kx-smartcard-$version
log=$out/build-$arch.log

rm -rf "$work" "$out"/*_"$arch".deb "$out"/*_"$arch".buildinfo "$out"/*_"$arch".changes
mkdir -p "$tree"
# The files of the checkout (tracked, and new ones not ignored), else everything but build trees.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard | (cd "$src" && xargs -0 tar -cf - --no-recursion) |
    tar -xf - -C "$tree"
else
  tar -cf - -C "$src" --exclude-vcs --exclude=./build . | tar -xf - -C "$tree"
fi

if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  set -- -b
  options=noautodbgsym
else
  set -- -b -a"$arch" -Pcross,nocheck
  options="noautodbgsym nocheck"
fi
(cd "$tree" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage "$@" --no-sign -j"$jobs") >"$log" 2>&1 || {
  tail -n 40 "$log" >&2
  echo "$0: dpkg-buildpackage for $arch failed, see $log" >&2
  exit 1
}
mv "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$out/"
rm -rf "$work"
ls "$out"/*_"$arch".deb
