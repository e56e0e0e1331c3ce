#!/bin/bash
# kxcard's modes against a real daemon: --json lines (a reader name beyond ASCII and beyond the
# BMP travels UTF-8 -> UTF-16 -> JSON escapes), --once for scripts, --timeout, SIGTERM.
. "$(dirname "$0")/lib.sh"
need_testbed
start_bed 2 --name "Lecteur é 💳"
reader='Lecteur \u00E9 \uD83D\uDCB3 00 00'
time_field='"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}"'

# --once with no card in time: exit 1, nothing printed.
rc=0
"${kxcard[@]}" --once --timeout 1.5 >"$work/once" || rc=$?
[ $rc -eq 1 ] || fail "--once --timeout without a card ended with $rc, not 1"
[ ! -s "$work/once" ] || fail "--once printed without a card: $(cat "$work/once")"

# --once prints the bare identifier and ends with 0.
"${kxcard[@]}" --once --timeout 20 >"$work/once" &
once_pid=$!
sleep 1
"$KXBED" place 0 --uid-answer "04 A1 6A 81 90 00"
rc=0
wait $once_pid || rc=$?
[ $rc -eq 0 ] || fail "--once ended with $rc"
[ "$(cat "$work/once")" = "04 A1 6A 81" ] || fail "--once printed '$(cat "$work/once")'"
"$KXBED" remove 0
sleep 1  # pcscd notices the card gone at its next look; a card placed before that looks never gone

start_kxcard --json
expect_line 0 "\"message\":\"New reader found: $reader\"}"
m=$(mark)
"$KXBED" place 0 --uid-answer "04 A1 6A 81 90 00"
expect_line "$m" '"card_id":"04 A1 6A 81",'
m=$(mark)
"$KXBED" remove 0
expect_line "$m" '"present":false,"card_id":"",'
grep -qE "^\{\"type\":\"log\",$time_field,\"sender\":\"TSmartcard\",\"message\":\"Card ID: 04 A1 6A 81\"\}$" "$work/out" ||
  fail "no JSON log line of the card ID"
grep -qE "^\{\"type\":\"card\",$time_field,\"reader\":\"${reader//\\/\\\\}\",\"present\":true,\"card_id\":\"04 A1 6A 81\",\"atr\":\"[0-9A-F ]+\"\}$" "$work/out" ||
  fail "no JSON card line naming the reader"
bad=$(grep -cvE "^\{(\"type\":\"log\",$time_field,\"sender\":\"TSmartcard\",\"message\":\"[ -~]*\"|\"type\":\"card\",$time_field,\"reader\":\"[ -~]*\",\"present\":(true|false),\"card_id\":\"[0-9A-F ]*\",\"atr\":\"[0-9A-F ]*\")\}$" "$work/out" || true)
[ "$bad" -eq 0 ] || fail "$bad line(s) are not of the JSON layout"

# SIGTERM ends it cleanly, like Ctrl+C.
kill -TERM "$kxcard_pid"
rc=0
wait "$kxcard_pid" || rc=$?
kxcard_pid=""
[ $rc -eq 0 ] || fail "kxcard ended with $rc after SIGTERM"
