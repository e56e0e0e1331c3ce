#!/bin/sh
# Builds the Debian package of a build with CPack and checks it as a user's machine would see
# it: its name, version and dependencies, its files, kxcard run from the unpacked package, and,
# as root on a machine where it is not installed yet, a real install and removal that leaves
# nothing behind. A foreign build's package installs beside the machine's own architecture
# (multiarch); its kxcard runs through KX_RUNNER, the build's emulator.
# Usage: deb-test.sh BUILD_DIR WORK_DIR
set -eu
build=$1 work=$2
pkg=kx-smartcard
run=${KX_RUNNER:-}
fail() { echo "FAIL: $*" >&2; exit 1; }

# The Debian architecture of an ELF file, from its header alone.
elf_arch() {
  header=$(readelf -h "$1")
  case $(echo "$header" | sed -n 's/^ *Machine: *//p') in
    *X86-64) echo amd64 ;;
    AArch64) echo arm64 ;;
    ARM) echo "$header" | grep -q 'hard-float ABI' && echo armhf || echo armel ;;
    *) echo unknown ;;
  esac
}

rm -rf "$work"
mkdir -p "$work"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || fail "cpack: $(cat "$work/cpack.log")"
deb=$(ls "$work"/*.deb)
echo "package: $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = $pkg ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.0.2 ] || fail "Version: $(field Version)"
depends=$(field Depends)
names=$(echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')
for d in libpcsclite1 libc6 libstdc++6; do
  echo "$names" | grep -Fqx "$d" || fail "Depends lacks $d: $depends"
done
[ "$(field Recommends)" = pcscd ] || fail "Recommends: $(field Recommends)"
echo "Depends: $depends; Recommends: $(field Recommends)"

dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/files"
for f in ./usr/lib/libKX_Smartcard.so.1.0.2 ./usr/lib/libKX_Smartcard.so.1 ./usr/lib/libKX_Smartcard.so \
         ./usr/bin/kxcard ./usr/share/man/man1/kxcard.1.gz ./usr/include/uKX_SmartcardIntf.h \
         ./usr/lib/pkgconfig/kx_smartcard.pc ./usr/lib/cmake/KX_Smartcard/KX_SmartcardConfig.cmake \
         ./usr/share/doc/kx-smartcard/host-guide.md; do
  grep -qx "$f" "$work/files" || fail "$f missing from the package"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
# The architecture is the one the package's programs are built for, not the build machine's.
arch=$(field Architecture)
for f in usr/bin/kxcard usr/lib/libKX_Smartcard.so.1.0.2; do
  [ "$(elf_arch "$root/$f")" = "$arch" ] || fail "Architecture: $arch, but $f is for $(elf_arch "$root/$f")"
done
echo "Architecture: $arch"
grep -qx 'prefix=/usr' "$root/usr/lib/pkgconfig/kx_smartcard.pc" || fail "the package's pkg-config file does not name /usr"
[ "$($run "$root/usr/bin/kxcard" --version)" = "kxcard 1.0.2" ] || fail "unpacked kxcard --version"

if [ "$(id -u)" -ne 0 ] || dpkg-query -W -f='${Status}' $pkg 2>/dev/null | grep -q ' installed'; then
  echo "real install skipped: not root, or $pkg is installed on this machine already"
  exit 0
fi
# dpkg takes no turn in a queue: another package tool at work makes it fail at once, so retry.
dpkg_retry() {
  i=0
  until dpkg "$@" >"$work/dpkg.log" 2>&1; do
    grep -q 'lock' "$work/dpkg.log" && [ $i -lt 60 ] || { cat "$work/dpkg.log" >&2; return 1; }
    i=$((i + 1))
    sleep 1
  done
}
trap 'dpkg --purge $pkg >/dev/null 2>&1 || true' EXIT
dpkg_retry -i "$deb" || fail "dpkg -i"
[ "$($run /usr/bin/kxcard --version)" = "kxcard 1.0.2" ] || fail "installed kxcard --version"
[ "$(man -w kxcard)" = /usr/share/man/man1/kxcard.1.gz ] || fail "man -w kxcard: $(man -w kxcard)"
[ "$(pkg-config --modversion kx_smartcard)" = 1.0.2 ] || fail "installed pkg-config file"
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  ldconfig -p | grep -q 'libKX_Smartcard.so.1 ' || fail "ldconfig does not know the library"
else
  # This machine's ldconfig caches its own architecture's libraries only; the package runs the
  # target's on its own machine.
  dpkg-deb -I "$deb" postinst | grep -qx '[[:space:]]*ldconfig' || fail "the package does not run ldconfig"
fi
dpkg_retry --purge $pkg || fail "dpkg --purge"
trap - EXIT
dpkg-query -W -f='${Status}' $pkg 2>/dev/null | grep -q ' installed' && fail "$pkg still installed"
left=$(sed -n 's|^\./|/|p' "$work/files" | while read -r f; do if [ -f "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done)
[ -z "$left" ] || fail "left behind: $left"
ldconfig -p | grep -q 'libKX_Smartcard.so.1 ' && fail "ldconfig still knows the library"
echo "installed, ran and removed cleanly"
