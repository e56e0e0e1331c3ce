#!/bin/bash
# kxcard --type without an X display, through a virtual keyboard of /dev/uinput, on the testbed:
# the device's key presses (taken by the test alone, so no session of the machine gets them) are
# exactly the card IDs of two readers tapped at once. First, where it cannot type (an X display
# that is not there, and no /dev/uinput or, as an unprivileged user, no access to it), kxcard
# names the display, the device and what it needs, and exits with 2. Where the machine has no
# /dev/uinput the test says so and skips the rest.
. "$(dirname "$0")/../e2e/lib.sh"

# Exit status 2 with each of TEXT... on stderr from kxcard --type ARGS run as user nobody where
# this runs as root (which --type refuses, a case of its own).
expect_refusal() {
  local texts=() rc=0 as=()
  while [ "$1" != -- ]; do texts+=("$1"); shift; done
  shift
  [ "$(id -u)" -ne 0 ] || as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  "${as[@]}" "${kxcard[@]}" --type --timeout 1 "$@" >/dev/null 2>"$work/refused" || rc=$?
  [ $rc -eq 2 ] || fail "kxcard --type $* ended with $rc: $(cat "$work/refused")"
  for text in "${texts[@]}"; do grep -qF -- "$text" "$work/refused" || fail "no '$text' in: $(cat "$work/refused")"; done
}
unset DISPLAY WAYLAND_DISPLAY
# The recorder reads a US keyboard's keys, whatever layout this machine names.
export XKB_DEFAULT_LAYOUT=us XKB_DEFAULT_VARIANT=
if [ -c /dev/uinput ]; then
  access="Permission denied" needs="udev rule"
  [ "$(id -u)" -eq 0 ] || [ ! -w /dev/uinput ] || access="" needs=""
else
  access="No such file or directory" needs="modprobe uinput"
fi
if [ -n "$access" ]; then
  DISPLAY=:9999 expect_refusal "cannot open the X display :9999" "cannot open /dev/uinput: $access" "$needs" --
  expect_refusal "no X display is set" "cannot open /dev/uinput: $access" "$needs" --
fi

if [ ! -c /dev/uinput ]; then
  echo "SKIP: /dev/uinput does not exist here (the kernel's uinput module is not loaded, or this container has no such device): the uinput keyboard cannot be tested"
  exit $SKIP
fi
need_testbed
recorder_pid=""
trap 'rc=$?; [ -z "$recorder_pid" ] || kill "$recorder_pid" 2>/dev/null; (exit $rc); cleanup' EXIT
start_bed 2
start_kxcard --json --type=hex-spaced --type-as-root
wait_until "no virtual keyboard announced" grep -q 'typing card IDs through a virtual keyboard of /dev/uinput in the keyboard layout us' "$work/err"
expect_line 0 '"message":"Card removed from' 2
/usr/bin/python3 "$(dirname "$0")/evdev_recorder.py" "kxcard keyboard" "$work/typed" "$work/ready" &
recorder_pid=$!
wait_until "the uinput recorder is not ready" test -e "$work/ready"
"$KXBED" place 0 --uid-answer "04 A1 6A 81 90 00" &
place_pid=$!
"$KXBED" place 1 --uid-answer "01 23 45 67 89 AB CD EF 10 FE 90 00"
wait $place_pid
wait_until "no 2 lines typed through uinput" test "$(wc -l <"$work/typed")" -ge 2
stop_kxcard
[ "$(sort "$work/typed")" = $'01 23 45 67 89 AB CD EF 10 FE\n04 A1 6A 81' ] || fail "uinput typed: $(cat -A "$work/typed")"
echo "kxcard --type through /dev/uinput: exactly the card IDs"
