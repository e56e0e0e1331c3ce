#!/bin/bash
# kxcard as a process of its own on the fake resource manager, whose world comes from
# KX_FAKE_WORLD: two readers, a card whose UID is 04 A1 6A 81 on the first, none on the second.
# --once prints that identifier alone and ends with 0; --json shows the readers found and one
# card event, which names the first reader: the empty one's first look is no card event; on
# Linux the libraries of --mqtt and --type are not loaded for it. On Windows, --mqtt says that
# the station is not there. Without the service kxcard says once that
# it waits for it, and --once --timeout ends with 1.
# Usage: kxcard_fake.sh KXCARD [RUNNER...]   (RUNNER: the build's emulator, Wine or qemu-user)
set -u
kxcard=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

export KX_FAKE_WORLD='reader Reader 0; reader Reader 1; card Reader 0: 3B 8F 80 01; answer Reader 0: FF CA 00 00 00 -> 04 A1 6A 81 90 00'

rc=0
"$@" "$kxcard" --once --timeout 15 >"$work/once" || rc=$?
[ $rc -eq 0 ] || fail "--once ended with $rc"
# Windows ends text lines with CR LF.
sed 's/\r$//' "$work/once" >"$work/uid"
printf '04 A1 6A 81\n' >"$work/expected"
cmp -s "$work/uid" "$work/expected" || fail "--once printed '$(cat "$work/once")'"

# The service not running: kxcard says once that it waits for it, and --once ends at its timeout
# with 1.
rc=0
KX_FAKE_WORLD='stopped' "$@" "$kxcard" --once --timeout 2 >/dev/null 2>"$work/waiting" || rc=$?
[ $rc -eq 1 ] || fail "--once --timeout 2 without the service ended with $rc"
[ "$(grep -c 'waiting for the PC/SC service' "$work/waiting")" = 1 ] ||
  fail "kxcard did not say once that it waits: $(cat "$work/waiting")"

rc=0
"$@" "$kxcard" --json --timeout 3 >"$work/json" || rc=$?
[ $rc -eq 0 ] || fail "--json --timeout 3 ended with $rc"
for message in 'New reader found: Reader 0' 'New reader found: Reader 1' 'Card ID: 04 A1 6A 81' 'Card removed from Reader 1'; do
  grep -q "\"sender\":\"TSmartcard\",\"message\":\"$message\"}" "$work/json" ||
    fail "no line '$message' in: $(cat "$work/json")"
done
sed 's/\r$//; s/,"time":"[^"]*"//' "$work/json" | grep -v '"type":"log"' >"$work/cards" || true
printf '{"type":"card","reader":"Reader 0","present":true,"card_id":"04 A1 6A 81","atr":"3B 8F 80 01"}\n' >"$work/expected"
cmp -s "$work/cards" "$work/expected" || fail "card events: $(cat "$work/cards")"

# Linux: the station's and the wedge's libraries are loaded only with --mqtt and --type, never
# in the console's mode.
if [ "${kxcard%.exe}" = "$kxcard" ]; then
  # Up to a minute for its first card: ThreadSanitizer's kxcard on a loaded machine once took
  # 30 s to start.
  "$@" "$kxcard" --json --timeout 120 >"$work/json" &
  console=$!
  for _ in $(seq 600); do
    grep -q 'Card ID' "$work/json" && break
    sleep 0.1
  done
  grep -q 'Card ID' "$work/json" || fail "the console's mode printed no card: $(cat "$work/json")"
  loaded=$(grep -oE 'lib(mosquitto|sqlite3|ssl|X11|Xtst|evdev|xkbcommon)\.so[.0-9]*' "/proc/$console/maps" | sort -u)
  kill $console
  wait $console 2>/dev/null
  [ -z "$loaded" ] || fail "the console's mode loaded $(echo $loaded)"
fi

# A card whose UID read fails has no UID: --json has a card error for it (at its insertion, and
# when the library gives it up), and --once says so on stderr once while it keeps waiting, to its
# timeout. The two run side by side.
export KX_FAKE_WORLD='reader Reader 0; card Reader 0: 3B 8F 80 01; fail Reader 0: FF CA 00 00 00 -> 0x80100016'
"$@" "$kxcard" --once --timeout 10 >"$work/once" 2>"$work/once.err" &
once=$!
rc=0
"$@" "$kxcard" --json --timeout 10 >"$work/json" || rc=$?
[ $rc -eq 0 ] || fail "--json --timeout 10 with a card without UID ended with $rc"
grep -qE '^\{"type":"card_error","time":"[^"]*","reader":"Reader 0","atr":"3B 8F 80 01","reason":"(read_failed","result":"0x80100016|unknown)","retrying":false\}' "$work/json" ||
  fail "no card error in: $(cat "$work/json")"
rc=0
wait $once || rc=$?
[ $rc -eq 1 ] && [ ! -s "$work/once" ] || fail "--once with a card without UID ended with $rc, printed '$(cat "$work/once")'"
[ "$(grep -c 'a card without UID lies on Reader 0' "$work/once.err")" -eq 1 ] || fail "--once said: $(cat "$work/once.err")"
# The station is for Linux: on Windows --mqtt says so and ends with 2 before it starts.
if [ "${kxcard%.exe}" != "$kxcard" ]; then
  rc=0
  "$@" "$kxcard" --mqtt mqtt://127.0.0.1 --timeout 3 >/dev/null 2>"$work/mqtt" || rc=$?
  [ $rc -eq 2 ] && grep -q 'not available on Windows' "$work/mqtt" || fail "--mqtt on Windows: $rc, $(cat "$work/mqtt")"
fi
echo "kxcard on the fake: the card's identifier, alone and in JSON; a card without UID"
