#!/bin/bash
# Readers and cards through kxcard on a private pcscd: two readers found at start, a card's UID
# as log line and card-ID callback, a reader without UID support, removals.
. "$(dirname "$0")/lib.sh"
need_testbed
start_bed 2
start_kxcard

expect_line 0 "TSmartcard: SCardEstablishContext succeeded."
expect_line 0 "TSmartcard: New reader found: Virtual PCD 00 00"
expect_line 0 "TSmartcard: New reader found: Virtual PCD 00 01"

m=$(mark)
"$KXBED" place 0 --uid-answer "04 A1 6A 81 90 00"
expect_line "$m" "TSmartcard: Card State changed in Virtual PCD 00 00 to available"
expect_line "$m" "TSmartcard: Card inserted in Virtual PCD 00 00"
expect_line "$m" "TSmartcard: Card ID: 04 A1 6A 81"
expect_line "$m" " card id: 04 A1 6A 81"

# The reader answers GET DATA with a status word alone: the card is seen, no identifier follows.
m=$(mark)
"$KXBED" place 1 --uid-answer "6A 81"
expect_line "$m" "TSmartcard: Card inserted in Virtual PCD 00 01"
wait_until "the second card got no FF CA 00 00 00" grep -q ' apdu FF CA 00 00 00 -> 6A 81$' "$("$KXBED" card-log 1)"
sleep 0.5
expect_no_line "$m" "Card ID:"
expect_no_line "$m" " card id: "

m=$(mark)
"$KXBED" remove 0
expect_line "$m" "TSmartcard: Card State changed in Virtual PCD 00 00 to no card"
expect_line "$m" "TSmartcard: Card removed from Virtual PCD 00 00"
expect_line "$m" " card id: (none, card removed)"
m=$(mark)
"$KXBED" remove 1
expect_line "$m" "TSmartcard: Card removed from Virtual PCD 00 01"
expect_line "$m" " card id: (none, card removed)"

# The same card again is identified again.
m=$(mark)
"$KXBED" place 0 --uid-answer "01 02 03 04 90 00"
expect_line "$m" " card id: 01 02 03 04"
stop_kxcard
