#!/bin/sh
# Installs a build into a temporary prefix as a user would, checks what lands there, and builds
# a host project against it twice: with find_package and with pkg-config. The hosts run against
# whatever resource manager LD_LIBRARY_PATH names (the tests give the fake). A foreign build's
# hosts are built with its toolchain file and run through KX_RUNNER, its emulator.
# Usage: install-test.sh BUILD_DIR WORK_DIR C_COMPILER [TOOLCHAIN_FILE]
set -eu
build=$1 work=$2 cc=$3 toolchain=${4:-}
run=${KX_RUNNER:-}
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "cmake --install: $(cat "$work/install.log")"

# The library with its version and soname, exporting the entry and the message loop only.
lib=$prefix/lib
[ "$(readlink "$lib/libKX_Smartcard.so")" = libKX_Smartcard.so.1 ] || fail "libKX_Smartcard.so does not point at .so.1"
[ "$(readlink "$lib/libKX_Smartcard.so.1")" = libKX_Smartcard.so.1.0.2 ] || fail "libKX_Smartcard.so.1 does not point at .so.1.0.2"
readelf -d "$lib/libKX_Smartcard.so.1.0.2" | grep -q 'Library soname: \[libKX_Smartcard.so.1\]' || fail "soname"
exports=$(nm -D --defined-only "$lib/libKX_Smartcard.so.1.0.2" | awk '$2 == "T" { print $3 }' | sort | tr '\n' ' ')
[ "$exports" = "KX_MessageFd KX_ProcessMessages KX_SetEventCallback KX_SmartcardIntf " ] || fail "exports: $exports"
for f in include/uKX_SmartcardIntf.h lib/pkgconfig/kx_smartcard.pc lib/cmake/KX_Smartcard/KX_SmartcardConfig.cmake \
         lib/cmake/KX_Smartcard/KX_SmartcardConfigVersion.cmake share/doc/kx-smartcard/host-guide.md; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done

# kxcard runs from the prefix and finds the library beside it; man finds its page.
[ "$($run "$prefix/bin/kxcard" --version)" = "kxcard 1.0.2" ] || fail "kxcard --version"
page=$(man -M "$prefix/share/man" -w kxcard) || fail "man finds no kxcard page"
[ "$page" = "$prefix/share/man/man1/kxcard.1.gz" ] || fail "man page at $page"
# The page and --help name the same options.
options() { grep -o -- '--[a-z]*' | sort -u | tr '\n' ' '; }
help_options=$($run "$prefix/bin/kxcard" --help | options)
man_options=$(MANWIDTH=200 man -l "$page" 2>/dev/null | options)
[ -n "$help_options" ] && [ "$help_options" = "$man_options" ] || fail "options of --help ($help_options) and of the man page ($man_options)"

# check_host NAME PROGRAM: runs the host, which must see the resource manager and load the
# library from the prefix (what the target's loader lists, as ldd has it list).
check_host() {
  LD_TRACE_LOADED_OBJECTS=1 $run "$2" | grep -q "libKX_Smartcard.so.1 => $lib/libKX_Smartcard.so.1" ||
    fail "$1 does not load the installed library"
  out=$($run "$2") || fail "$1 host failed: $out"
  [ "$out" = "SCardEstablishContext succeeded." ] || fail "$1 host: '$out'"
  echo "$1: $out"
}

# find_package(KX_Smartcard) with the imported target; the build tree's rpath names the prefix.
cmake -S "$here/project" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >"$work/cmake-host.log" 2>&1 || fail "configure: $(cat "$work/cmake-host.log")"
cmake --build "$work/cmake-host" >>"$work/cmake-host.log" 2>&1 || fail "build: $(cat "$work/cmake-host.log")"
check_host find_package "$work/cmake-host/kx_consumer"

# pkg-config, as a Makefile would use it.
export PKG_CONFIG_PATH="$lib/pkgconfig"
[ "$(pkg-config --modversion kx_smartcard)" = 1.0.2 ] || fail "pkg-config --modversion"
# shellcheck disable=SC2046
"$cc" -o "$work/pc-host" "$here/project/consumer.c" $(pkg-config --cflags --libs kx_smartcard) || fail "pkg-config build"
export LD_LIBRARY_PATH="$lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
check_host pkg-config "$work/pc-host"
