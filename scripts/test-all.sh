#!/bin/bash
# Runs every test: installs what is missing, builds the five configurations (Linux, Linux with
# AddressSanitizer+UBSan, Linux with ThreadSanitizer, 32-bit and 64-bit Windows) in parallel, runs
# each test suite (the Windows ones under Wine; the Linux ones include the end-to-end tests against
# a private pcscd), then the fuzzers for a bounded time. Ends with one line "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh test || exit 1

presets="linux linux-asan linux-tsan win32 win64"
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
count() {  # adds ctest's summary of log $1 to the totals; skipped tests count apart
  local line total bad skip
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
  bad=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  total=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
  skip=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)' "$1")
  passed=$((passed + total - bad - skip))
  failed=$((failed + bad))
  skipped=$((skipped + skip))
}

for p in $presets; do
  echo "== tests: $p"
  ctest --preset "$p" -j "$jobs" 2>&1 | tee "$logdir/test-$p.log" | grep -E 'tests passed|\*\*\*|Failed|Not Run|Skipped' || true
  count "$logdir/test-$p.log"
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
