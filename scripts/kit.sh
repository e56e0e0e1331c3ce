#!/bin/sh
# Makes what we ship into ROOT/kits/ (ROOT: build, where the presets' directories are): the nine
# Debian packages (libkx-smartcard1, libkx-smartcard-dev and kxcard for amd64, and cross for
# arm64 and armhf, each built by dpkg-buildpackage in ROOT/debian/), checked by lintian; the
# Windows kit zip (from the win32 and win64 presets' builds); the Python package's wheel and
# source distribution (python/).
# Usage: scripts/kit.sh [ROOT]
set -eu
cd "$(dirname "$0")/.."
root=${1:-build}
jobs=$(nproc)
out=$root/kits
rm -rf "$out"
mkdir -p "$out" "$root/debian"

# The three architectures' packages, beside the Windows builds.
sh packaging/debian-build.sh "$root/debian" "$jobs" amd64 arm64 armhf >/dev/null &
debs=$!
for p in win32 win64; do
  cmake --preset "$p" -B "$root/$p" >/dev/null
  cmake --build "$root/$p" -j "$jobs" >/dev/null
done
wait $debs || { echo "$0: the Debian packages failed (logs: $root/debian/build-*.log)" >&2; exit 1; }
cp "$root"/debian/*.deb "$out/"
# No error and no warning; informational tags are overridden in debian/ with their reasons.
lintian --fail-on error,warning --info --tag-display-limit 0 "$out"/*.deb

sh packaging/windows-kit.sh "$root/win32" "$root/win64" "$out/windows" >/dev/null
mv "$out"/windows/*.zip "$out/"
rm -rf "$out/windows"
# Pure Python over the installed library: the source distribution, and the wheel built from it,
# offline with Debian's Python and its build backend (flit_core).
${KX_PYTHON:-/usr/bin/python3} -m build --no-isolation --outdir "$out" python >/dev/null
chmod 644 "$out"/kx_smartcard-*.whl  # written as a private temporary file
ls -l "$out"/*.deb "$out"/*.zip "$out"/*.whl "$out"/*.tar.gz
