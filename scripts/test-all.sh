#!/bin/bash
# Runs every test: installs what is missing, builds the seven configurations (Linux, Linux with
# AddressSanitizer+UBSan, Linux with ThreadSanitizer, 32-bit and 64-bit Windows, Linux arm64 and
# armhf) one after another, and runs each one's test suite as soon as it is built (the Windows
# ones under Wine, the Arm ones under qemu-user; the Linux ones include the end-to-end tests
# against a private pcscd); the fuzzers, built last, run for a bounded time beside the last
# suites. Ends with one line "N passed, N failed, N skipped" over every preset and the fuzzing.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh test || exit 1

# The order the configurations are built in, one after another; each one's tests start once it
# is built, while the next one builds. win64 comes before win32, whose Windows kit test takes
# the win64 build's files.
presets="linux win64 win32 linux-asan linux-tsan linux-arm64 linux-armhf"
jobs=$(nproc)
logdir=build/logs
mkdir -p "$logdir"
rm -f "$logdir"/built-* "$logdir/fuzzed"

# A failed or interrupted run leaves nothing running: the builds, Wine's server of our prefix.
builder=""
cleanup() {
  [ -n "$builder" ] && kill -- -"$builder" 2>/dev/null
  for p in win32 win64; do
    [ -d "build/$p/wineprefix" ] && WINEPREFIX=$root/build/$p/wineprefix wineserver -k 2>/dev/null
  done
  true
}
trap cleanup EXIT INT TERM

# Minutes and seconds since the start, for the log.
at() { printf '%d:%02d' $((SECONDS / 60)) $((SECONDS % 60)); }

# The builds run at a low priority in a process group of their own, so that the tests of the
# configurations already built, which wait on real periods, get the processor first; each build
# leaves its exit code in $logdir/built-<preset>.
echo "== building: $presets"
set -m
(
  for p in $presets; do
    rc=0
    { nice -n 15 cmake --preset "$p" >"$logdir/configure-$p.log" 2>&1 &&
      nice -n 15 cmake --build --preset "$p" -j "$jobs" >"$logdir/build-$p.log" 2>&1; } || rc=$?
    echo "$rc" >"$logdir/built-$p"
  done
  # The fuzzers run for a set time, so they may as well run beside the last suites.
  rc=0
  nice -n 15 fuzz/run.sh build/fuzz 20 >"$logdir/fuzz.log" 2>&1 || rc=$?
  echo "$rc" >"$logdir/fuzzed"
) &
builder=$!
set +m

# Waits for the build of preset $1; false if it failed, or if the builds ended without it.
built() {
  while [ ! -s "$logdir/built-$1" ]; do
    kill -0 "$builder" 2>/dev/null || [ -s "$logdir/built-$1" ] || { echo "the builds ended before $1's"; return 1; }
    sleep 1
  done
  [ "$(cat "$logdir/built-$1")" -eq 0 ] && return 0
  echo "build of $1 failed:"; tail -n 40 "$logdir/configure-$1.log" "$logdir/build-$1.log" 2>/dev/null
  return 1
}

passed=0
failed=0
skipped=0
# Adds the tests of CTest's JUnit report $1 to the totals. Skipped: disabled, or ended with the
# skip code; a test not run for another reason (no executable, a failed fixture) is a failure,
# and so is a missing report or a run that failed ($2) with no test failing.
count() {
  local counts good bad skip
  counts=$(python3 -c 'import sys, xml.etree.ElementTree as E
good = bad = skip = 0
for case in E.parse(sys.argv[1]).getroot().iter("testcase"):
    status, skipped = case.get("status"), case.find("skipped")
    if status == "run": good += 1
    elif status == "disabled" or (skipped is not None and skipped.get("message", "").startswith("SKIP_")): skip += 1
    else: bad += 1
print(good, bad, skip)' "$1" 2>/dev/null) || { failed=$((failed + 1)); return; }
  read -r good bad skip <<<"$counts"
  passed=$((passed + good))
  failed=$((failed + bad))
  skipped=$((skipped + skip))
  [ "$2" -eq 0 ] || [ "$bad" -gt 0 ] || failed=$((failed + 1))
}

for p in $presets; do
  built "$p" || { failed=$((failed + 1)); continue; }
  echo "== tests: $p (built at $(at))"
  rm -f "$logdir/test-$p.xml"
  TIMEFORMAT="tests of $p: %0R s, processor %0U s + %0S s"
  time ctest --preset "$p" -j "$jobs" --output-junit "$root/$logdir/test-$p.xml" >"$logdir/test-$p.log" 2>&1
  rc=$?
  grep -E 'tests passed|\*\*\*|\((Failed|Not Run|Skipped)\)' "$logdir/test-$p.log"
  count "$logdir/test-$p.xml" "$rc"
done
wait "$builder"
builder=""

echo "== fuzzing (done at $(at))"
if [ "$(cat "$logdir/fuzzed" 2>/dev/null)" = 0 ]; then
  passed=$((passed + 1)); echo "fuzzing passed"
else
  failed=$((failed + 1)); echo "fuzzing failed:"; tail -n 40 "$logdir/fuzz.log"
fi

echo "== done at $(at)"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
