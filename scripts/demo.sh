#!/bin/bash
# The demo: installs what is missing, builds kxcard and the testbed's virtual card, starts a
# private pcscd with two virtual readers and lets kxcard watch a short scene: a card with UID
# 04 A1 6A 81 on the first reader, a card on the second reader that answers FF CA 00 00 00 with
# 6A 81 alone (no UID support), then both taken away. Prints what kxcard prints; ends within
# about 20 seconds once built, leaving nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

[ "$(id -u)" -eq 0 ] || { echo "demo: run as root (sudo $0): the private pcscd needs a mount namespace" >&2; exit 1; }

scripts/deps.sh demo
cmake --preset linux >/dev/null
cmake --build --preset linux --target kxcard kxvcard -j "$(nproc)" >/dev/null

export KXBED_TOOLS=$root/build/linux/testbed
KXBED_STATE=$(mktemp -d /tmp/kxdemo.XXXXXX)
export KXBED_STATE
bed=$root/testbed/kxbed
kxcard_pid=""

cleanup() {
  if [ -n "$kxcard_pid" ]; then kill -TERM "$kxcard_pid" 2>/dev/null || true; wait "$kxcard_pid" 2>/dev/null || true; fi
  "$bed" stop || true
  rm -rf "$KXBED_STATE"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "--- $*"; }
step() { sleep "$1"; shift; say "$@"; }

"$bed" start 2 --owner $$
export "$("$bed" env)"

say "kxcard starts on a private pcscd with two virtual readers"
# A safety limit only: the scene ends kxcard long before. A background job starts with SIGINT
# ignored, which kxcard keeps; the scene ends it with SIGINT, so it gets it back.
env --default-signal=INT "$root/build/linux/cli/kxcard" --timeout 30 &
kxcard_pid=$!

step 2 "a card with UID 04 A1 6A 81 is placed on the first reader"
"$bed" place 0 --uid-answer "04 A1 6A 81 90 00"
step 2.5 "a card is placed on the second reader, which answers FF CA with 6A 81 alone"
"$bed" place 1 --uid-answer "6A 81"
step 2.5 "both cards are taken away"
"$bed" remove 0
"$bed" remove 1
sleep 2
say "kxcard is interrupted"
kill -INT "$kxcard_pid"
wait "$kxcard_pid" || true
kxcard_pid=""
