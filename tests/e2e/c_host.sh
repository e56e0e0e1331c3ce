#!/bin/bash
# The guide's C host (examples/c) as a process of its own against a real pcscd: it loads the
# library, starts the object (which starts the monitor thread), reads one card's UID, frees the
# object, unloads the library and ends with 0, not with a fault after the unload.
. "$(dirname "$0")/lib.sh"
need_testbed
start_bed 2
"$KXBED" place 0 --uid-answer "04 A1 6A 81 90 00"
rc=0
LD_LIBRARY_PATH=$KX_LIBRARY_DIR timeout 60 "${runner[@]}" "$KX_C_HOST" >"$work/out" 2>&1 || rc=$?
[ $rc -eq 0 ] || fail "the C host ended with $rc"
grep -qxF "TSmartcard: New reader found: Virtual PCD 00 00" "$work/out" || fail "the C host found no reader"
grep -qxF "card: 04 A1 6A 81" "$work/out" || fail "the C host read no UID"
