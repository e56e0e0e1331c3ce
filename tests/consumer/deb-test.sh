#!/bin/sh
# The Debian packages as a user's machine sees them: for each architecture the three packages
# with their fields, files and maintainer scripts, programs for that architecture without a
# search path of their own, kxcard run from the unpacked packages (a foreign one under
# qemu-user), and lintian clean. Then, as root where none of them is installed yet, the real
# thing (deb-install-test.sh): installed, upgraded, removed and purged.
# Usage: deb-test.sh DEBS_DIR WORK_DIR
set -eu
debs=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
version=1.0.2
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
# has LIST NAME: whether the comma-separated relation LIST names package NAME.
has() { echo "$1" | tr ',' '\n' | sed 's/^ *//; s/[ (:].*//' | grep -Fqx "$2"; }
# deb=PACKAGE check_files FILE...: the package holds the files.
check_files() {
  for f in "$@"; do
    grep -qx "$f" "$work/$(basename "$deb").files" || fail "$f missing from $(basename "$deb")"
  done
}

rm -rf "$work"
mkdir -p "$work"
for arch in amd64 arm64 armhf; do
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  lib=$debs/libkx-smartcard1_${version}_$arch.deb dev=$debs/libkx-smartcard-dev_${version}_$arch.deb
  cmd=$debs/kxcard_${version}_$arch.deb
  for deb in "$lib" "$dev" "$cmd"; do
    [ -f "$deb" ] || fail "no $(basename "$deb") in $debs"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$(basename "$deb"): Architecture $(dpkg-deb -f "$deb" Architecture)"
    dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/$(basename "$deb").files"
  done

  # Fields: the library beside other architectures' copies, dependants by its symbols.
  for deb in "$lib" "$dev"; do
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"
  done
  for d in libpcsclite1 libc6 libstdc++6; do
    has "$(dpkg-deb -f "$lib" Depends)" $d || fail "libkx-smartcard1 does not depend on $d: $(dpkg-deb -f "$lib" Depends)"
  done
  [ "$(dpkg-deb -f "$lib" Recommends)" = pcscd ] || fail "libkx-smartcard1 Recommends: $(dpkg-deb -f "$lib" Recommends)"
  dpkg-deb -f "$dev" Depends | grep -Fq "libkx-smartcard1 (= $version)" || fail "-dev Depends: $(dpkg-deb -f "$dev" Depends)"
  dpkg-deb -f "$cmd" Depends | grep -Fq "libkx-smartcard1 (>= $version)" || fail "kxcard Depends: $(dpkg-deb -f "$cmd" Depends)"
  has "$(dpkg-deb -f "$cmd" Depends)" libmosquitto1 || fail "kxcard does not depend on libmosquitto1"
  for field in Description Maintainer; do
    dpkg-deb -f "$cmd" $field | grep -q . || fail "kxcard has no $field"
  done
  for word in '--serve' '--mqtt' 'kxcard.service'; do
    dpkg-deb -f "$cmd" Description | grep -Fq -- "$word" || fail "kxcard's Description does not name $word"
  done

  # Files: each package holds its part, with the licence.
  deb=$lib check_files /usr/lib/$triplet/libKX_Smartcard.so.1.0.2 /usr/lib/$triplet/libKX_Smartcard.so.1 \
    /usr/share/doc/libkx-smartcard1/copyright
  deb=$dev check_files /usr/include/uKX_SmartcardIntf.h /usr/lib/$triplet/libKX_Smartcard.so \
    /usr/lib/$triplet/pkgconfig/kx_smartcard.pc /usr/lib/$triplet/cmake/KX_Smartcard/KX_SmartcardConfig.cmake \
    /usr/share/doc/libkx-smartcard-dev/host-guide.md.gz
  deb=$cmd check_files /usr/bin/kxcard /usr/share/man/man1/kxcard.1.gz /lib/systemd/system/kxcard.service \
    /etc/default/kxcard /usr/lib/sysusers.d/kxcard.conf /usr/share/polkit-1/rules.d/kxcard.rules \
    /usr/lib/systemd/user/kxcard-type.service /etc/xdg/autostart/kxcard-type.desktop \
    /usr/share/kxcard/type/70-kxcard-uinput.rules
  ! grep -q 'libKX_Smartcard.so' "$work/$(basename "$cmd").files" || fail "kxcard holds a copy of the library"

  root=$work/root-$arch
  for deb in "$lib" "$dev" "$cmd"; do
    dpkg-deb -x "$deb" "$root"
  done
  grep -q '^License: MIT$' "$root/usr/share/doc/kxcard/copyright" || fail "the copyright file names no MIT licence"
  grep -qx "libdir=\${prefix}/lib/$triplet" "$root/usr/lib/$triplet/pkgconfig/kx_smartcard.pc" ||
    fail "the pkg-config file's libdir: $(grep libdir= "$root/usr/lib/$triplet/pkgconfig/kx_smartcard.pc")"
  for f in usr/bin/kxcard usr/lib/$triplet/libKX_Smartcard.so.1.0.2; do
    [ "$(elf_arch "$root/$f")" = "$arch" ] || fail "$f of the $arch package is for $(elf_arch "$root/$f")"
    ! readelf -d "$root/$f" | grep -Eq 'RPATH|RUNPATH' || fail "$f has a search path: $(readelf -d "$root/$f" | grep -E 'RPATH|RUNPATH')"
  done
  case $arch in
    arm64) run=qemu-aarch64-static ;;
    armhf) run=qemu-arm-static ;;
    *) run="" ;;
  esac
  got=$(LD_LIBRARY_PATH="$root/usr/lib/$triplet" $run "$root/usr/bin/kxcard" --version) || fail "$arch kxcard --version"
  [ "$got" = "kxcard $version" ] || fail "unpacked $arch kxcard --version: $got"

  # The loader's cache comes from dpkg's trigger, not from a script of the package's own.
  dpkg-deb -e "$lib" "$work/control-$arch"
  grep -qx 'activate-noawait ldconfig' "$work/control-$arch/triggers" || fail "libkx-smartcard1 triggers no ldconfig"
  grep -q "^libKX_Smartcard.so.1 libkx-smartcard1 #MINVER#" "$work/control-$arch/symbols" || fail "libkx-smartcard1 has no symbols file"
  ! grep -qs ldconfig "$work/control-$arch/postinst" "$work/control-$arch/postrm" || fail "libkx-smartcard1 runs ldconfig itself"
  echo "$arch: $(basename "$lib") $(basename "$dev") $(basename "$cmd"): fields, files, ELF, kxcard $got"
done

# No error and no warning; informational tags are overridden in debian/ with their reasons.
lintian --fail-on error,warning --info --tag-display-limit 0 "$debs"/*_"$version"_*.deb >"$work/lintian.log" 2>&1 ||
  fail "lintian: $(cat "$work/lintian.log")"
! grep -E '^[EW]: ' "$work/lintian.log" || fail "lintian: $(cat "$work/lintian.log")"
echo "lintian: $(ls "$debs"/*_"$version"_*.deb | wc -l) packages, no error, no warning"

if [ "$(id -u)" -ne 0 ]; then
  echo "real install skipped: not root"
  exit 0
fi
# One package test at a time on the machine, whichever build or checkout it comes from.
exec 9>/var/lock/kx-smartcard-packages.lock
flock -w 500 9 || fail "the package lock stayed taken"
for p in libkx-smartcard1 libkx-smartcard-dev kxcard kx-smartcard; do
  if dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed; then
    echo "real install skipped: $p is installed on this machine already"
    exit 0
  fi
done
# The maintainer scripts talk to systemd only where it runs (/run/systemd/system): a private
# mount namespace lets them see it, with a test double of systemctl.
unshare --mount --propagation private true 2>/dev/null || { echo "real install skipped: no mount namespace"; exit 77; }
unshare --mount --propagation private sh "$here/deb-install-test.sh" "$debs" "$work/install"
