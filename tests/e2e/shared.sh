#!/bin/bash
# A card that another process uses in shared mode (a second kxcard) is identified all the same,
# on a real pcscd: the second one sees it in shared use and reads its UID.
. "$(dirname "$0")/lib.sh"
need_testbed
start_bed 2
start_kxcard

m=$(mark)
"$KXBED" place 0 --uid-answer "04 A1 6A 81 90 00"
expect_line "$m" " card id: 04 A1 6A 81"

# SIGINT as a terminal gives it: a background job starts with it ignored, which kxcard keeps.
env --default-signal=INT "${kxcard[@]}" >"$work/out2" 2>"$work/err2" &
second=$!
trap 'rc=$?; kill -KILL "$second" 2>/dev/null || true; (exit $rc) || cleanup; cleanup' EXIT
second_has() { grep -qF -- "$1" "$work/out2"; }
wait_until "the second kxcard saw no shared card" second_has "TSmartcard: Card State changed in Virtual PCD 00 00 to shared"
wait_until "the second kxcard read no UID" second_has " card id: 04 A1 6A 81"
kill -INT "$second"
wait "$second" || fail "the second kxcard ended with $? after SIGINT"
stop_kxcard
