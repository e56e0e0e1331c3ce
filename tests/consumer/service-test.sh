#!/bin/sh
# The station's service in the kxcard package, without installing it: the unit, its options file
# (a conffile), its user and the polkit rule are there, postinst makes the user (deb-install-test.sh
# runs the scripts), and systemd-analyze verify passes on the unit as packaged (its ExecStart
# pointed at the unpacked kxcard, which is not installed here).
# Usage: service-test.sh DEBS_DIR WORK_DIR
set -eu
deb=$1/kxcard_1.0.2_$(dpkg --print-architecture).deb work=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: skipped"; exit 77; }

rm -rf "$work"
mkdir -p "$work"
root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
unit=$root/lib/systemd/system/kxcard.service
for f in "$unit" "$root/etc/default/kxcard" "$root/usr/lib/sysusers.d/kxcard.conf" \
         "$root/usr/share/polkit-1/rules.d/kxcard.rules"; do
  [ -f "$f" ] || fail "${f#"$root"} missing from the package"
done
grep -qx /etc/default/kxcard "$work/control/conffiles" || fail "/etc/default/kxcard is no conffile"
! dpkg-deb -c "$deb" | grep -q 'wants/' || fail "the package enables a unit"
grep -q 'systemd-sysusers.* kxcard.conf' "$work/control/postinst" || fail "postinst makes no user"
grep -qx 'ExecStart=/usr/bin/kxcard --quiet $KXCARD_OPTIONS' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx 'LoadCredential=mqtt-password:/etc/kxcard/mqtt-password' "$unit" || fail "LoadCredential: $(grep LoadCredential "$unit")"
grep -qx 'EnvironmentFile=/etc/default/kxcard' "$unit" || fail "EnvironmentFile: $(grep EnvironmentFile "$unit")"
grep -q '^KXCARD_OPTIONS="--mqtt ' "$root/etc/default/kxcard" || fail "the options file sets no broker"

sed "s|^ExecStart=/usr/bin/kxcard|ExecStart=$root/usr/bin/kxcard|" "$unit" >"$work/kxcard.service"
systemd-analyze --man=no verify "$work/kxcard.service" >"$work/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$work/verify.log")"
echo "the service in $(basename "$deb"): unit, options, user, polkit rule; systemd-analyze verify passes"
