#!/bin/sh
# Makes what we ship: the Debian packages (linux, linux-arm64 and linux-armhf presets: amd64,
# arm64 and armhf), the Windows kit zip (win32 and win64 presets) and the Python package's wheel
# and source distribution (python/), into ROOT/kits/. Builds the five presets first, in
# ROOT/<preset> (ROOT: build, the presets' own directories).
# Usage: scripts/kit.sh [ROOT]
set -eu
cd "$(dirname "$0")/.."
root=${1:-build}
jobs=$(nproc)
out=$root/kits
mkdir -p "$out"
debs="linux linux-arm64 linux-armhf"
for p in $debs win32 win64; do
  cmake --preset "$p" -B "$root/$p" >/dev/null
  cmake --build "$root/$p" -j "$jobs" >/dev/null
done
for p in $debs; do
  cpack -G DEB --config "$root/$p/CPackConfig.cmake" -B "$out/deb" >/dev/null
  mv "$out"/deb/*.deb "$out/"
  rm -rf "$out/deb"
done
sh packaging/windows-kit.sh "$root/win32" "$root/win64" "$out/windows" >/dev/null
mv "$out"/windows/*.zip "$out/"
rm -rf "$out/windows"
# Pure Python over the installed library: the source distribution, and the wheel built from it,
# offline with Debian's Python and its build backend (flit_core).
${KX_PYTHON:-/usr/bin/python3} -m build --no-isolation --outdir "$out" python >/dev/null
chmod 644 "$out"/kx_smartcard-*.whl  # written as a private temporary file
ls -l "$out"/*.deb "$out"/*.zip "$out"/*.whl "$out"/*.tar.gz
