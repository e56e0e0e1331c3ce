#!/bin/bash
# The library with no libpcsclite.so.1 reachable: one log line "SCardEstablishContext failed.",
# nothing after it, and kxcard says that no resource manager was found (exit 3). The library is
# hidden in a mount namespace of this test by an empty file bound over each copy the loader
# could find; the system is not changed.
. "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] && command -v unshare >/dev/null || { echo "needs root and unshare" >&2; exit $SKIP; }
# With a daemon at hand, the hidden library is the only reason the context can fail.
if "$KXBED" check 2>/dev/null; then start_bed 2; fi

copies=$( { ldconfig -p | sed -n 's/.*libpcsclite\.so\.1 .*=> //p'
            ls /lib*/libpcsclite.so.1* /usr/lib*/libpcsclite.so.1* /lib*/*/libpcsclite.so.1* \
               /usr/lib*/*/libpcsclite.so.1* 2>/dev/null || true; } | xargs -r readlink -f | sort -u)
: >"$work/empty"
rc=0
# shellcheck disable=SC2086  # one argument per copy
unshare --mount --propagation private sh -c '
  empty=$1; shift
  while [ "$1" != -- ]; do
    mount -n --bind "$empty" "$1" && [ ! -s "$1" ] || exit 90
    shift
  done
  shift
  exec "$@"' sh "$work/empty" $copies -- "${kxcard[@]}" --timeout 3 >"$work/out" 2>"$work/err" || rc=$?
[ $rc -ne 90 ] || fail "could not hide $copies"
[ $rc -eq 3 ] || fail "kxcard ended with $rc, not 3 (no resource manager)"
[ "$(cat "$work/out" | sed 's/^[^ ]* //')" = "TSmartcard: SCardEstablishContext failed." ] ||
  fail "the output is not the one failure line"
grep -q "no PC/SC resource manager was found" "$work/err" || fail "kxcard did not say that no resource manager was found"
grep -q "pcscd" "$work/err" || fail "kxcard did not name pcscd"
