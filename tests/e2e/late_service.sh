#!/bin/bash
# kxcard started before pcscd: the library's failure line, kxcard says once that it waits for
# the service, and once pcscd runs the readers are found and a card on them is identified.
. "$(dirname "$0")/lib.sh"
need_testbed
# The daemon's socket is known before it runs: clients of the testbed look there.
export "$("$KXBED" env)"
start_kxcard
expect_line 0 "TSmartcard: SCardEstablishContext failed."
wait_until "no word of the wait on stderr" grep -q "waiting for the PC/SC service" "$work/err"
sleep 1.5
kill -0 "$kxcard_pid" || fail "kxcard ended while the service was missing"
start_bed 2
expect_line 0 "TSmartcard: SCardEstablishContext succeeded."
expect_line 0 "TSmartcard: New reader found: Virtual PCD 00 00"
m=$(mark)
"$KXBED" place 0 --uid-answer "04 A1 6A 81 90 00"
expect_line "$m" " card id: 04 A1 6A 81"
[ "$(grep -c "waiting for the PC/SC service" "$work/err")" = 1 ] || fail "the wait was said more than once"
stop_kxcard
