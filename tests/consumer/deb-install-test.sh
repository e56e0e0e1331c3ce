#!/bin/sh
# The packages on this machine, run by deb-test.sh as root in a mount namespace of its own, where
# the maintainer scripts see systemd running (/run/systemd/system, a private tmpfs) and a test
# double of systemctl (systemctl-double.sh) under the real deb-systemd-invoke and
# deb-systemd-helper. The machine's architecture's three packages and arm64's library beside
# them; nothing enabled or started by the install; a hand-enabled, running station restarted on
# the new binary by an upgrade and stopped by the removal; the purge leaves the user alone.
# Usage: deb-install-test.sh DEBS_DIR WORK_DIR
set -eu
debs=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
version=1.0.2
native=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
unit=kxcard.service
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/bin" "$work/state"
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system /run/lock
# A container's policy-rc.d forbids every service action; the double is all this test runs.
if [ -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 0\n' >"$work/policy-rc.d"
  chmod 755 "$work/policy-rc.d"
  mount --bind "$work/policy-rc.d" /usr/sbin/policy-rc.d
fi
cp "$here/systemctl-double.sh" "$work/bin/systemctl"
chmod 755 "$work/bin/systemctl"
export PATH="$work/bin:$PATH" KX_SYSTEMCTL_LOG="$work/systemctl.log" KX_SYSTEMCTL_STATE="$work/state"
: >"$KX_SYSTEMCTL_LOG"

# dpkg takes no turn in a queue: another package tool at work makes it fail at once, so retry.
dpkg_retry() {
  i=0
  until dpkg "$@" >"$work/dpkg.log" 2>&1; do
    grep -q 'lock' "$work/dpkg.log" && [ $i -lt 60 ] || { cat "$work/dpkg.log" >&2; return 1; }
    i=$((i + 1))
    sleep 1
  done
}
packages="kxcard libkx-smartcard-dev libkx-smartcard1:$native libkx-smartcard1:arm64"
trap 'dpkg --purge $packages >/dev/null 2>&1 || true' EXIT
# since MARK: the double's log from the line MARK on.
mark() { echo "--- $1" >>"$KX_SYSTEMCTL_LOG"; }
since() { sed -n "/^--- $1\$/,\$p" "$KX_SYSTEMCTL_LOG"; }
inode() { stat -c %i /usr/bin/kxcard; }
debs_of() { for p in libkx-smartcard1_${version}_$native libkx-smartcard1_${version}_arm64 libkx-smartcard-dev_${version}_$native kxcard_${version}_$native; do echo "$debs/$p.deb"; done; }

mark install
# shellcheck disable=SC2046
dpkg_retry -i $(debs_of) || fail "dpkg -i"
for a in "$native" arm64; do
  dpkg-query -W -f='${db:Status-Status}' "libkx-smartcard1:$a" | grep -qx installed || fail "libkx-smartcard1:$a not installed"
done
[ -f "/usr/lib/$triplet/libKX_Smartcard.so.1.0.2" ] && [ -f /usr/lib/aarch64-linux-gnu/libKX_Smartcard.so.1.0.2 ] ||
  fail "the two architectures' libraries are not side by side"
ldconfig -p | grep -q 'libKX_Smartcard.so.1 ' || fail "ldconfig does not know the library"
[ "$(kxcard --version)" = "kxcard $version" ] || fail "installed kxcard --version"
[ "$(man -w kxcard)" = /usr/share/man/man1/kxcard.1.gz ] || fail "man -w kxcard: $(man -w kxcard)"
getent passwd kxcard >/dev/null || fail "no user kxcard"
dpkg-query -W -f='${Conffiles}' kxcard | grep -q ' /etc/default/kxcard ' || fail "/etc/default/kxcard is no conffile"
[ ! -e /etc/systemd/system/multi-user.target.wants/$unit ] || fail "the install enabled $unit"
! since install | grep -Eq "^(start|restart|try-restart) " || fail "the install started the station: $(since install)"
. "$here/hosts.sh"
check_hosts "$work" "/usr/lib/$triplet" "${CC:-cc}"
echo "installed: libkx-smartcard1 for $native and arm64 side by side, the -dev package, kxcard; $unit neither enabled nor started"

# The administrator enables and starts the station, which then has waiting events.
systemctl enable --now $unit
mkdir -p /var/lib/kxcard
echo '{}' >/var/lib/kxcard/waiting
started=$(inode)

mark upgrade
dir=$work/next
rm -rf "$dir"
dpkg-deb -R "$debs/kxcard_${version}_$native.deb" "$dir"
sed -i "s/^Version: .*/Version: $version+next/" "$dir/DEBIAN/control"
dpkg-deb --root-owner-group -b "$dir" "$work/kxcard_next.deb" >/dev/null
dpkg_retry -i "$work/kxcard_next.deb" || fail "dpkg -i (upgrade)"
! since upgrade | grep -q "^stop " || fail "the upgrade stopped the station before unpacking: $(since upgrade)"
restarted=$(since upgrade | sed -n "s/^restart $unit //p")
[ -n "$restarted" ] && [ "$restarted" = "$(inode)" ] && [ "$restarted" != "$started" ] ||
  fail "the upgrade did not restart the station on the new binary (started on $started, now $(inode)): $(since upgrade)"
echo "upgrade: the running station restarted on the new kxcard"

mark remove
dpkg_retry --remove kxcard || fail "dpkg --remove kxcard"
since remove | grep -qx "stop $unit" || fail "the removal did not stop the station: $(since remove)"
[ ! -f "$KX_SYSTEMCTL_STATE/$unit.active" ] || fail "the station still runs"
[ -f /var/lib/kxcard/waiting ] && [ -f /etc/default/kxcard ] || fail "the removal took the waiting events or the options"
echo "remove: the station stopped, its options and waiting events kept"

# shellcheck disable=SC2086
dpkg_retry --purge $packages || fail "dpkg --purge"
trap - EXIT
for p in $packages; do
  ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || fail "$p still installed"
done
# shellcheck disable=SC2046
left=$(for deb in $(debs_of); do dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|'; done |
       while read -r f; do if [ -f "$f" ] || [ -L "$f" ]; then echo "$f"; fi; done)
for f in /var/lib/kxcard /etc/systemd/system/$unit /etc/systemd/system/multi-user.target.wants/$unit \
         /var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || left="$left $f"
done
[ -z "$left" ] || fail "left behind: $left"
ldconfig -p | grep -q 'libKX_Smartcard.so.1 ' && fail "ldconfig still knows the library"
getent passwd kxcard >/dev/null || fail "the purge took the user kxcard"
echo "purge: nothing left but the user kxcard"
