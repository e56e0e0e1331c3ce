#!/bin/bash
# Faults of the resource manager against a real pcscd: a reader named in Latin-1 bytes, pcscd
# restarted while a card lies on a reader, and pcscd frozen while the host frees the library,
# while a host starts it (which then waits for it) and while kxcard is told to stop in the middle
# of the library's work.
. "$(dirname "$0")/lib.sh"
need_testbed
start_bed 2 --name $'Lecteur \xe9tendu'
start_kxcard

# Its name is no UTF-8: the host sees U+FFFD, pcscd is asked with its own bytes.
reader="Lecteur "$'\xef\xbf\xbd'"tendu 00 00"
expect_line 0 "TSmartcard: New reader found: $reader"
m=$(mark)
"$KXBED" place 0 --uid-answer "04 A1 6A 81 90 00"
expect_line "$m" " card id: 04 A1 6A 81"

# Restarted with the card on the reader: the card's removal, the reader's, the reader back with
# the card on it, identified once.
m=$(mark)
"$KXBED" restart
expect_line "$m" "TSmartcard: Removed SmartCard reader $reader"
expect_line "$m" "TSmartcard: New reader found: $reader"
expect_line "$m" "TSmartcard: Card removed from $reader"
expect_line "$m" " card id: 04 A1 6A 81"
sleep 1
[ "$(lines_after "$m" | grep -ac ' card id: 04')" -eq 1 ] || fail "more than one UID after the restart"

# Frozen: the host's Free (kxcard on SIGINT) returns within its bound all the same.
"$KXBED" freeze
sleep 0.5
begin=$(date +%s%N)
stop_kxcard
elapsed_ms=$((($(date +%s%N) - begin) / 1000000))
"$KXBED" thaw
[ "$elapsed_ms" -lt 2000 ] || fail "Free took $elapsed_ms ms while pcscd was frozen"

# Frozen at the start: the export and Start return within their bound, the context reported as
# failed; kxcard waits for the service, and once the daemon answers again the library starts as
# at any start.
"$KXBED" freeze
begin=$(date +%s%N)
start_kxcard
expect_line 0 "TSmartcard: SCardEstablishContext failed."
logged_ms=$((($(date +%s%N) - begin) / 1000000))
sleep 1
kill -0 "$kxcard_pid" || fail "kxcard ended while pcscd was frozen"
"$KXBED" thaw
echo "frozen pcscd: the failure logged after $logged_ms ms"
[ "$logged_ms" -lt 2000 ] || fail "the export and Start took $logged_ms ms while pcscd was frozen"
expect_line 0 "TSmartcard: SCardEstablishContext succeeded."
expect_line 0 "TSmartcard: New reader found: $reader"
stop_kxcard

# Continued, the daemon serves a new client as before.
start_kxcard
expect_line 0 "TSmartcard: New reader found: $reader"
stop_kxcard

# Frozen in the middle of the library's work: SIGTERM ends kxcard within its bound wherever the
# freeze caught it. Each case starts on a fresh 2-reader testbed, runs its action, stops pcscd
# within milliseconds of it and holds it while kxcard is told to stop.
fresh_start() {
  "$KXBED" stop
  start_bed 2
  start_kxcard "$@"
  expect_line 0 "TSmartcard: New reader found: Virtual PCD 00 01"
}
card_noticed() { grep -q ' atr ' "$("$KXBED" card-log 0)"; }
attach() { "$KXBED" stop; start_bed 4; }             # a restart that brings two more readers
attach_late() { attach; sleep 0.01; }                # a little later: their details read
card_read() { "$KXBED" place 0; wait_until "pcscd did not power the card" card_noticed; }
disconnect() {
  "$KXBED" place 0
  expect_line 0 " card id: 04 A1 6A 81"
  m=$(mark)
  "$KXBED" remove 0
  expect_line "$m" "Virtual PCD 00 00 to no card"
}
restart() { "$KXBED" restart; }                      # the context re-made

# The last two: its web server and its station (no broker, the card's event waiting) end as well.
port=$((20000 + RANDOM % 10000))
while read -r action options; do
  # shellcheck disable=SC2086  # the options are words
  fresh_start $options
  "$action"
  "$KXBED" freeze
  sleep 0.3
  begin=$(date +%s%N)
  kill -TERM "$kxcard_pid"
  rc=0
  wait "$kxcard_pid" || rc=$?
  elapsed_ms=$((($(date +%s%N) - begin) / 1000000))
  kxcard_pid=""
  "$KXBED" thaw
  echo "frozen at $action${options:+ $options}: kxcard ended $elapsed_ms ms after SIGTERM (exit $rc)"
  [ $rc -eq 0 ] || fail "kxcard ended with $rc after SIGTERM, frozen at $action${options:+ $options}"
  # The bound is 2 s; the rest is slack for a loaded machine.
  [ "$elapsed_ms" -lt 3000 ] || fail "kxcard took $elapsed_ms ms to end, frozen at $action${options:+ $options}"
done <<EOF
attach
attach_late
card_read
disconnect
restart
card_read --serve 127.0.0.1:$port
card_read --mqtt mqtt://127.0.0.1:$((port + 1)) --spool $work/spool
EOF
