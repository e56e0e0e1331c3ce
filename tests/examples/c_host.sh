#!/bin/sh
# The guide's C host as a process of its own, as a user builds it: it loads the library, starts
# the object, frees it and unloads the library, and the process must then end cleanly (a fault
# at exit shows as a signal's status, not the host's). On the fake: one card, its identifier,
# exit 0. With pcsc-lite but no daemon: the one failure line, exit 1.
# Usage: c_host.sh HOST LIBRARY_DIR FAKE_DIR [RUNNER...]
set -u
host=$1 libdir=$2 fake=$3
shift 3
runner="$*"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/out" >&2; exit 1; }

# expect NAME STATUS LINE: the host ended with STATUS and printed LINE.
expect() {
  rc=0
  timeout 60 $runner "$host" >"$work/out" 2>&1 || rc=$?
  [ "$rc" -eq "$2" ] || fail "$1: the host ended with $rc, not $2"
  ! grep -q 'Sanitizer' "$work/out" || fail "$1: a sanitizer's report"
  grep -qxF "$3" "$work/out" || fail "$1: no line '$3'"
  echo "$1: ended with $rc after '$3'"
}

export KX_FAKE_WORLD='reader Reader 0; card Reader 0: 3B 8F 80 01; answer Reader 0: FF CA 00 00 00 -> 04 A1 6A 81 90 00'
LD_LIBRARY_PATH=$fake:$libdir expect "on the fake" 0 "card: 04 A1 6A 81"
unset KX_FAKE_WORLD
# The system's pcsc-lite, asked for a daemon where none listens.
LD_LIBRARY_PATH=$libdir PCSCLITE_CSOCK_NAME=$work/no-daemon expect "without a daemon" 1 \
  "TSmartcard: SCardEstablishContext failed."
