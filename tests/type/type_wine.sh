#!/bin/bash
# kxcard.exe --type under Wine on the fake resource manager: the window of a Windows program
# that has the focus receives exactly the typed card IDs of two readers at once, in two formats.
# Wine's null display driver is enough: SendInput goes to the focused window through Wine's own
# input queue, no X server needed.
# Usage: type_wine.sh KXCARD RECORDER RUNNER...   (RUNNER: the build's Wine)
set -u
kxcard=$1 recorder=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
windows_path() { echo "Z:${1//\//\\}"; }

export KX_FAKE_WORLD='reader Reader 0; reader Reader 1; card Reader 0: 3B 8F 80 01; answer Reader 0: FF CA 00 00 00 -> 04 52 2F 7A 3D 61 80 90 00; card Reader 1: 3B 8F 80 01; answer Reader 1: FF CA 00 00 00 -> 01 23 45 67 89 AB CD EF 10 FE 90 00'

for format in hex hex-spaced; do
  rm -f "$work/ready" "$work/typed"
  "$@" "$recorder" "$(windows_path "$work/typed")" "$(windows_path "$work/ready")" 2 60 >"$work/recorder.log" 2>&1 &
  recorder_pid=$!
  for ((i = 0; i < 600; i++)); do
    [ -e "$work/ready" ] && break
    sleep 0.1
  done
  [ -e "$work/ready" ] || fail "the recorder's window did not come up: $(cat "$work/recorder.log")"
  rc=0
  "$@" "$kxcard" --type="$format" --timeout 3 >"$work/out" 2>"$work/err" || rc=$?
  [ $rc -eq 0 ] || fail "kxcard.exe --type=$format ended with $rc: $(cat "$work/err")"
  rc=0
  wait $recorder_pid || rc=$?
  [ $rc -eq 0 ] || fail "the recorder got no 2 lines from --type=$format (exit $rc): $(od -c "$work/typed")"
  case $format in
    hex) want=$'0123456789ABCDEF10FE\n04522F7A3D6180' ;;
    hex-spaced) want=$'01 23 45 67 89 AB CD EF 10 FE\n04 52 2F 7A 3D 61 80' ;;
  esac
  got=$(sort "$work/typed")
  [ "$got" = "$want" ] || fail "--type=$format typed $(od -c "$work/typed"), not $want"
done
echo "kxcard.exe --type under Wine: the focused window received exactly the card IDs"
