#!/bin/bash
# Sixteen readers and events queued behind each other: a card swapped while the readers found at
# start are still being reported gives both identifiers, and after ten pcscd restarts in a row
# the next card is identified within about 2 s of its placement. Every reader's found and removed
# lines alternate, found first.
. "$(dirname "$0")/lib.sh"
need_testbed
start_bed 16
readarray -t names < <("$KXBED" readers | cut -d' ' -f3-)
last_reader=${names[15]}

# Card A placed while the start's reports are queued, lying 0.8 s, then swapped for card B.
for round in 1 2 3; do
  start_kxcard
  expect_line 0 "TSmartcard: New reader found: ${names[0]}"
  "$KXBED" place 0 --uid-answer "04 A1 6A 8$round 90 00"
  sleep 0.8
  "$KXBED" remove 0
  "$KXBED" place 0 --uid-answer "01 02 03 0$round 90 00"
  expect_line 0 " card id: 01 02 03 0$round"
  expect_line 0 "TSmartcard: New reader found: $last_reader"
  ids=$(grep -o ' card id: .*' "$work/out" | tr '\n' '|')
  [ "$ids" = " card id: 04 A1 6A 8$round on ${names[0]}| card id: (none, card removed) on ${names[0]}| card id: 01 02 03 0$round on ${names[0]}|" ] ||
    fail "round $round: A, its removal and B not reported in order: $ids"
  "$KXBED" remove 0
  expect_line 0 " card id: (none, card removed)" 2
  stop_kxcard
done

# Found and removed lines of every reader alternate, found first.
expect_reader_lines_in_order() {
  awk -v what="$1" '
    /TSmartcard: New reader found: / { r = substr($0, index($0, "found: ") + 7); if (seen[r] == "found") bad = bad r " found twice; "; seen[r] = "found" }
    /TSmartcard: Removed SmartCard reader / { r = substr($0, index($0, "reader ") + 7); if (seen[r] != "found") bad = bad r " removed before found; "; seen[r] = "removed" }
    END { if (bad != "") { print what ": " bad; exit 1 } }' "$work/out" || fail "reader lines out of order"
}

start_kxcard
expect_line 0 "TSmartcard: New reader found: $last_reader"
for i in $(seq 9); do "$KXBED" restart --kill; done
m=$(mark)
"$KXBED" restart --kill
expect_line "$m" "TSmartcard: New reader found: ${names[0]}"
start=$(date +%s%N)
"$KXBED" place 0 --uid-answer "04 A1 6A B0 90 00"
WAIT_S=5 expect_line "$m" " card id: 04 A1 6A B0"
ms=$((($(date +%s%N) - start) / 1000000))
echo "card identified ${ms} ms after its placement, after 10 restarts with 16 readers"
# pcscd's look at a vpcd reader takes up to half a second of the 2 s.
[ "$ms" -le 2500 ] || fail "card identified ${ms} ms after its placement"
expect_line "$m" "TSmartcard: New reader found: $last_reader"
expect_reader_lines_in_order "after 10 restarts"
stop_kxcard
