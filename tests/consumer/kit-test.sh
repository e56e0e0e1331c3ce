#!/bin/sh
# Makes the Windows kit from a 32-bit and a 64-bit build and checks it as a user would: its
# files, the architecture of each DLL, kxcard.exe of each half run under Wine, and a host project
# built with find_package against each half's install and run under Wine against the fake.
# Usage: kit-test.sh WIN32_BUILD_DIR WIN64_BUILD_DIR WORK_DIR
set -eu
b32=$1 b64=$2 work=$3
src=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
zip=$(sh "$src/packaging/windows-kit.sh" "$b32" "$b64" "$work") || fail "windows-kit.sh"
echo "kit: $(basename "$zip")"
(cd "$work" && unzip -q "$zip")
kit=$work/$(basename "$zip" .zip)
for f in KX_Smartcard.dll kxcard.exe KX_Smartcard.dll.a x64/KX_Smartcard.dll x64/kxcard.exe x64/KX_Smartcard.dll.a \
         uKX_SmartcardIntf.h uKX_SmartcardIntf.pas host-guide.md examples/c/kx_example.c examples/cpp/kx_example.cpp \
         examples/pascal/uCardHost.pas examples/pascal/kx_example.lpr LICENSE.txt README.txt; do
  [ -f "$kit/$f" ] || fail "$f missing from the kit"
done
cmp -s "$kit/LICENSE.txt" "$src/LICENSE" || fail "LICENSE.txt is not the project's licence"
grep -q "^KX_Smartcard 1.0.2 for Windows" "$kit/README.txt" || fail "README.txt names no version: $(head -1 "$kit/README.txt")"

for arch in x86 x64; do
  if [ $arch = x86 ]; then
    build=$b32 dir=$kit format=pei-i386 toolchain=toolchain-mingw-i686.cmake
  else
    build=$b64 dir=$kit/x64 format=pei-x86-64 toolchain=toolchain-mingw-x86_64.cmake
  fi
  objdump -f "$dir/KX_Smartcard.dll" | grep -q "file format $format" || fail "$arch DLL is not $format"
  version=$("$build/wine-run.sh" "$dir/kxcard.exe" --version | tr -d '\r')
  [ "$version" = "kxcard 1.0.2" ] || fail "$arch kxcard.exe --version: $version"

  host=$work/host-$arch
  cmake -S "$src/tests/consumer/project" -B "$host" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$toolchain" \
    -DCMAKE_PREFIX_PATH="$work/stage/$arch" >"$host.log" 2>&1 || fail "$arch configure: $(cat "$host.log")"
  cmake --build "$host" >>"$host.log" 2>&1 || fail "$arch build: $(cat "$host.log")"
  cp "$dir/KX_Smartcard.dll" "$host/"
  out=$("$build/wine-run.sh" "$host/kx_consumer.exe" | tr -d '\r') || fail "$arch host: $out"
  [ "$out" = "SCardEstablishContext succeeded." ] || fail "$arch host: '$out'"
  echo "$arch: $version, find_package host: $out"
done
