#!/bin/sh
# Installs a build into a temporary prefix as a user would, checks what lands there, and builds
# a host project against it twice: with find_package and with pkg-config (hosts.sh). A foreign
# build's hosts are built with its toolchain file and run through KX_RUNNER, its emulator.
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
# The page and --help name the same options (the page's lines quoting systemctl and udevadm
# give those commands' options).
options() { grep -v -e 'systemctl ' -e 'udevadm ' | grep -o -- '--[a-z]*' | sort -u | tr '\n' ' '; }
help_options=$($run "$prefix/bin/kxcard" --help | options)
man_options=$(MANWIDTH=200 man -l "$page" 2>/dev/null | options)
[ -n "$help_options" ] && [ "$help_options" = "$man_options" ] || fail "options of --help ($help_options) and of the man page ($man_options)"

. "$here/hosts.sh"
check_hosts "$work" "$lib" "$cc" "$toolchain" "$prefix"
