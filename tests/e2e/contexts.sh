#!/bin/bash
# pcscd at its limit of contexts, held by another client while kxcard starts on 4 readers:
# kxcard gets the two it needs for itself, its readers are refused theirs, and once the other
# client lets go every card on them is identified. Each refused reader says so, and again once
# it has its context.
. "$(dirname "$0")/lib.sh"
need_testbed
holder_tool=$KXBED_TOOLS/kxcontexts
[ -x "$holder_tool" ] || { echo "kxcontexts is not built (it needs libpcsclite-dev)"; exit $SKIP; }
start_bed 4

coproc holder { exec "${runner[@]}" "$holder_tool"; }
holder_pid=$holder_PID
held() { local word count; read -r -t "$WAIT_S" -u "${holder[0]}" word count && [ "$word" = held ] && echo "$count"; }
limit=$(held) || fail "kxcontexts reported nothing"
[ "$limit" -ge 10 ] || fail "pcscd granted only $limit contexts"
echo "free 2" >&"${holder[1]}"
[ "$(held)" -eq $((limit - 2)) ] || fail "kxcontexts did not free 2"

start_kxcard
mapfile -t names < <("$KXBED" readers | cut -d' ' -f3-)
for name in "${names[@]}"; do expect_line 0 "TSmartcard: New reader found: $name"; done
for i in 0 1 2 3; do "$KXBED" place $i --uid-answer "04 A1 6A 8$i 90 00"; done
# pcscd shows a placed card within about half a second; none can be read without a context.
sleep 1.5
expect_no_line 0 " card id: 04"
# Each refused reader says so once, with pcscd's result, and again when it gets its context.
for name in "${names[@]}"; do
  [ "$(grep -cF "TSmartcard: Establishing the context for reader $name failed: " "$work/out")" -eq 1 ] ||
    fail "no single line for the refused context of $name"
done
[ "$(grep -c 'Too many context running' "$KXBED_STATE/pcscd.log")" -gt 1 ] || fail "pcscd refused kxcard no context"

exec {holder[1]}>&-
wait "$holder_pid" || fail "kxcontexts ended with $?"
for i in 0 1 2 3; do expect_line 0 " card id: 04 A1 6A 8$i"; done
for name in "${names[@]}"; do expect_line 0 "TSmartcard: Established the context for reader $name"; done
[ "$(lines_after 0 | grep -c ' card id: 04')" -eq 4 ] || fail "not one UID per card"
stop_kxcard
