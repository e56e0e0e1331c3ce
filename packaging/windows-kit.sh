#!/bin/sh
# Makes the Windows host kit from a 32-bit and a 64-bit build: one zip with the 32-bit DLL,
# kxcard.exe and MinGW import library at the top, the 64-bit ones in x64/, the public header,
# the Pascal unit, the host guide, the examples, the licence (LICENSE.txt) and a short README.txt.
# Usage: windows-kit.sh WIN32_BUILD_DIR WIN64_BUILD_DIR OUT_DIR
#   writes OUT_DIR/KX_Smartcard-VERSION-windows.zip and leaves the installs it was made from in
#   OUT_DIR/stage/x86 and OUT_DIR/stage/x64 (CMake prefixes, for consumers of the kit's tests).
set -eu
b32=$1 b64=$2 out=$3
src=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(KX_Smartcard VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
name=KX_Smartcard-$version-windows
stage=$out/stage
kit=$out/$name
rm -rf "$stage" "$kit" "$out/$name.zip"
mkdir -p "$kit/x64" "$kit/examples"

for arch in x86 x64; do
  [ $arch = x86 ] && build=$b32 || build=$b64
  [ -f "$build/CMakeCache.txt" ] || { echo "$0: $build is no build directory" >&2; exit 1; }
  cmake --install "$build" --prefix "$stage/$arch" --strip >/dev/null
done
cp "$stage/x86/bin/KX_Smartcard.dll" "$stage/x86/bin/kxcard.exe" "$stage/x86/lib/KX_Smartcard.dll.a" "$kit/"
cp "$stage/x64/bin/KX_Smartcard.dll" "$stage/x64/bin/kxcard.exe" "$stage/x64/lib/KX_Smartcard.dll.a" "$kit/x64/"
cp "$stage/x86/include/uKX_SmartcardIntf.h" "$stage/x86/include/uKX_SmartcardIntf.pas" \
   "$stage/x86/share/doc/kx-smartcard/host-guide.md" "$kit/"
cp -r "$src/examples/c" "$src/examples/cpp" "$src/examples/pascal" "$kit/examples/"
cp "$src/LICENSE" "$kit/LICENSE.txt"
sed "s/@VERSION@/$version/" "$src/packaging/windows-kit-README.txt" >"$kit/README.txt"

(cd "$out" && zip -qr -X "$name.zip" "$name")
rm -rf "$kit"
echo "$out/$name.zip"
