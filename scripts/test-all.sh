#!/bin/bash
# Runs every test: installs what is missing, builds the seven configurations (Linux, Linux with
# AddressSanitizer+UBSan, Linux with ThreadSanitizer, 32-bit and 64-bit Windows, Linux arm64 and
# armhf) in parallel, runs each test suite (the Windows ones under Wine, the Arm ones under
# qemu-user; the Linux ones include the end-to-end tests against a private pcscd), then the
# fuzzers for a bounded time. Ends with one line "N passed, N failed,
# N skipped" over every preset and the fuzzing.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh test || exit 1

presets="linux linux-asan linux-tsan win32 win64 linux-arm64 linux-armhf"
jobs=$(nproc)
logdir=build/logs
mkdir -p "$logdir"

# A failed or interrupted run leaves nothing running: Wine's server of our prefix, the testbed.
cleanup() {
  for p in win32 win64; do
    [ -d "build/$p/wineprefix" ] && WINEPREFIX=$root/build/$p/wineprefix wineserver -k 2>/dev/null
  done
  true
}
trap cleanup EXIT INT TERM

echo "== building: $presets"
pids=()
for p in $presets; do
  ( cmake --preset "$p" >"$logdir/configure-$p.log" 2>&1 &&
    cmake --build --preset "$p" -j "$jobs" >"$logdir/build-$p.log" 2>&1 ) &
  pids+=($!)
done
build_failed=0
i=0
for p in $presets; do
  if ! wait "${pids[$i]}"; then
    echo "build of $p failed:"; tail -n 40 "$logdir/configure-$p.log" "$logdir/build-$p.log"
    build_failed=1
  fi
  i=$((i + 1))
done
[ $build_failed -eq 0 ] || { echo "0 passed, 1 failed"; exit 1; }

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
  echo "== tests: $p"
  rm -f "$logdir/test-$p.xml"
  ctest --preset "$p" -j "$jobs" --output-junit "$root/$logdir/test-$p.xml" >"$logdir/test-$p.log" 2>&1
  rc=$?
  grep -E 'tests passed|\*\*\*|\((Failed|Not Run|Skipped)\)' "$logdir/test-$p.log"
  count "$logdir/test-$p.xml" "$rc"
done

if [ -x fuzz/run.sh ]; then
  echo "== fuzzing"
  if fuzz/run.sh build/fuzz 20 >"$logdir/fuzz.log" 2>&1; then
    passed=$((passed + 1)); echo "fuzzing passed"
  else
    failed=$((failed + 1)); echo "fuzzing failed:"; tail -n 40 "$logdir/fuzz.log"
  fi
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
