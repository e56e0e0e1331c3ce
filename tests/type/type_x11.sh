#!/bin/bash
# kxcard --type on the testbed under Xvfb, with the keyboard map LAYOUT (us, fr, de) and Caps
# Lock locked in the focused window: 4-, 7- and 10-byte UIDs in every format come out exactly
# (a 10-byte one in a decimal format not at all), Caps Lock is still locked after each text;
# two readers tapped at once, 50 times each, give 100 whole lines, in order per reader. As root
# it refuses to type without --type-as-root.
# Usage: type_x11.sh LAYOUT
. "$(dirname "$0")/../e2e/lib.sh"
. "$(dirname "$0")/x11_lib.sh"
layout=$1
need_testbed
need_x
start_x "$layout"

if [ "$(id -u)" -eq 0 ]; then
  rc=0
  "${kxcard[@]}" --type --timeout 1 >/dev/null 2>"$work/root" || rc=$?
  [ $rc -eq 2 ] && grep -q 'refuses to run as root' "$work/root" || fail "--type as root: $rc, $(cat "$work/root")"
  as_root=(--type-as-root)
fi

start_bed 2
start_recorder --caps-lock
uid4="04 A1 6A 81" uid7="04 52 2F 7A 3D 61 80" uid10="01 23 45 67 89 AB CD EF 10 FE"

# Starts kxcard typing in FORMAT and waits until it has looked at both readers.
start_typing() {
  start_kxcard --json --type="$1" "${as_root[@]}" "${@:2}"
  expect_line 0 '"message":"Card removed from' 2
}

# Places a card with each UID on the reader of its place, all at once.
place_all() {
  local i uids=("$@") pids=()
  for ((i = 0; i < ${#uids[@]}; i++)); do
    "$KXBED" place $i --uid-answer "${uids[i]} 90 00" &
    pids+=($!)
  done
  wait "${pids[@]}"
}

# Takes the cards of the first COUNT readers away and waits until kxcard saw them go.
remove_all() {
  local i m pids=()
  m=$(mark)
  for ((i = 0; i < $1; i++)); do
    "$KXBED" remove $i &
    pids+=($!)
  done
  wait "${pids[@]}"
  expect_line "$m" '"present":false' "$1"
}

# Taps the UIDs at once (place_all) and waits until as many more lines were typed.
tap() {
  local before
  before=$(typed_lines)
  place_all "$@"
  expect_typed $((before + $#))
  remove_all $#
}

typed_of() {
  case $1 in
    hex) printf '%s\n' 04A16A81 04522F7A3D6180 0123456789ABCDEF10FE ;;
    hex-spaced) printf '%s\n' "$uid4" "$uid7" "$uid10" ;;
    hex-reversed) printf '%s\n' 816AA104 80613D7A2F5204 FE10EFCDAB8967452301 ;;
    dec) printf '%s\n' 77687425 1216263774626176 ;;
    dec-reversed) printf '%s\n' 2171248900 36135713689784836 ;;
  esac
}

for format in hex hex-spaced hex-reversed dec dec-reversed; do
  : >"$work/typed"
  start_typing "$format"
  tap "$uid4" "$uid7"
  case $format in
    dec*)
      place_all "$uid10"
      wait_until "no line on the 10-byte UID" grep -q 'not typed: a UID of 10 bytes has no decimal form' "$work/err"
      remove_all 1 ;;
    *) tap "$uid10" ;;
  esac
  stop_kxcard
  # The two readers' lines come in either order.
  [ "$(sort "$work/typed")" = "$(typed_of "$format" | sort)" ] ||
    fail "--type=$format on $layout typed: $(cat -A "$work/typed"), not: $(typed_of "$format")"
done
! grep -q 'lock=0' "$work/typed.state" || fail "Caps Lock was not locked again after typing"

# Two readers tapped at once, 50 times: every line whole, in order per reader.
: >"$work/typed"
start_typing hex-spaced --type-suffix=enter
for ((i = 0; i < 50; i++)); do
  tap "$(printf '04 00 00 %02X' $i)" "$(printf '04 11 11 %02X' $i)"
done
stop_kxcard
[ "$(typed_lines)" -eq 100 ] || fail "$(typed_lines) lines typed, not 100"
for prefix in "04 00 00" "04 11 11"; do
  grep "^$prefix " "$work/typed" >"$work/reader" || true
  for ((i = 0; i < 50; i++)); do printf '%s %02X\n' "$prefix" $i; done | cmp -s - "$work/reader" ||
    fail "reader $prefix's lines are not its 50 UIDs in order: $(cat -A "$work/typed")"
done
bad=$(grep -cvE '^04 (00 00|11 11) [0-9A-F]{2}$' "$work/typed" || true)
[ "$bad" -eq 0 ] || fail "$bad typed line(s) are not whole UIDs: $(cat -A "$work/typed")"
echo "kxcard --type on the $layout keyboard map: every format exactly, 100 taps on two readers in order"
