#!/bin/bash
# pcscd killed and started again while the library runs: once with a pause, then several times
# in a row at once, then back to back. Each time the readers are reported removed and found again, the next card
# is identified, and kxcard's open descriptors stay as they were.
. "$(dirname "$0")/lib.sh"
need_testbed
start_bed 2
start_kxcard

# A card comes and goes on reader 0 and is identified with UID $1.
card_cycle() {
  local m
  m=$(mark)
  "$KXBED" place 0 --uid-answer "$1 90 00"
  expect_line "$m" " card id: $1"
  m=$(mark)
  "$KXBED" remove 0
  expect_line "$m" "TSmartcard: Card removed from Virtual PCD 00 00"
}

# The daemon goes away and comes back (restart ARGS...); both readers leave and return.
restart_cycle() {
  local m
  m=$(mark)
  "$KXBED" restart "$@"
  expect_line "$m" "TSmartcard: Removed SmartCard reader Virtual PCD 00 00"
  expect_line "$m" "TSmartcard: Removed SmartCard reader Virtual PCD 00 01"
  expect_line "$m" "TSmartcard: New reader found: Virtual PCD 00 00"
  expect_line "$m" "TSmartcard: New reader found: Virtual PCD 00 01"
}

expect_no_fd_growth() {
  local now
  now=$(open_fds)
  [ "$now" -le "$fds" ] || { ls -l "/proc/$kxcard_pid/fd" >&2; fail "$1: $now open descriptors, $fds before"; }
}

expect_line 0 "TSmartcard: New reader found: Virtual PCD 00 01"
card_cycle "04 A1 6A 81"
fds=$(open_fds)

restart_cycle --kill --pause 3
card_cycle "04 A1 6A 82"
expect_no_fd_growth "after a restart with a pause"

for i in 1 2 3 4; do
  # alternately as a crash and as an orderly stop
  if [ $((i % 2)) = 1 ]; then restart_cycle --kill; else restart_cycle; fi
  card_cycle "04 A1 6A 9$i"
  expect_no_fd_growth "after restart $i in a row"
done

# Back to back, faster than the library may look: it ends with both readers back and working.
m=$(mark)
for i in 1 2 3; do "$KXBED" restart --kill; done
expect_line "$m" "TSmartcard: New reader found: Virtual PCD 00 00"
expect_line "$m" "TSmartcard: New reader found: Virtual PCD 00 01"
card_cycle "04 A1 6A A0"
expect_no_fd_growth "after three restarts back to back"
stop_kxcard
