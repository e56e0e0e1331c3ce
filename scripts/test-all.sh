#!/bin/bash
# Runs every test: installs what is missing, builds the seven configurations (Linux, Linux with
# AddressSanitizer+UBSan, Linux with ThreadSanitizer, 32-bit and 64-bit Windows, Linux armhf and
# arm64) one after another, and starts each one's test suite as soon as it is built, beside the
# suites already running and the next build (the Windows ones under Wine, the Arm ones under
# qemu-user; the Linux ones include the end-to-end tests against a private pcscd); the fuzzers,
# built last, run for a bounded time beside the last suites. Ends with one line
# "N passed, N failed, N skipped" over every preset and the fuzzing.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh test || exit 1

# The order the configurations are built in, one after another. win64 comes before win32, whose
# Windows kit test takes the win64 build's files; the suites that take longest come first.
presets="linux win64 win32 linux-asan linux-tsan linux-armhf linux-arm64"
jobs=$(nproc)
logdir=build/logs
mkdir -p "$logdir"

# The seven builds take about 5 GB and the compilers' temporary files more; a full disk shows
# only as scattered build and test failures, so its state is said first, and again at a failure.
free_kb() { df -Pk "$1" | awk 'NR == 2 { print $4 }'; }
disk_free() {
  for dir in build "${TMPDIR:-/tmp}"; do
    printf '%s: %s GB free; ' "$dir" "$(( $(free_kb "$dir") / 1048576 ))"
  done
}
echo "== disk: $(disk_free)"
[ "$(free_kb build)" -ge $((8 * 1048576)) ] ||
  echo "warning: under 8 GB free beside build/: the run may fail for want of disk"
rm -f "$logdir"/built-* "$logdir"/result-* "$logdir/fuzzed"

# A failed or interrupted run leaves nothing running: the builds, the suites, Wine's server of
# our prefix.
builder=""
suites=()
cleanup() {
  for job in "$builder" "${suites[@]}"; do
    [ -n "$job" ] && kill -- -"$job" 2>/dev/null
  done
  for p in win32 win64; do
    [ -d "build/$p/wineprefix" ] && WINEPREFIX=$root/build/$p/wineprefix wineserver -k 2>/dev/null
  done
  true
}
trap cleanup EXIT INT TERM

# Minutes and seconds since the start, for the log.
at() { printf '%d:%02d' $((SECONDS / 60)) $((SECONDS % 60)); }

# The builds run at a low priority in a process group of their own, so that the suites of the
# configurations already built, which wait on real periods, get the processor first; each build
# leaves its exit code in $logdir/built-<preset> and says when it ended. The processor time of
# every build (and the fuzzers) is said once, at the end.
echo "== building: $presets"
set -m
(
  for p in $presets; do
    rc=0
    { nice -n 15 cmake --preset "$p" >"$logdir/configure-$p.log" 2>&1 &&
      nice -n 15 cmake --build --preset "$p" -j "$jobs" >"$logdir/build-$p.log" 2>&1; } || rc=$?
    echo "$rc" >"$logdir/built-$p"
    echo "== built: $p at $(at) (exit code $rc)"
  done
  # The fuzzers run for a set time, so they may as well run beside the last suites.
  rc=0
  nice -n 15 fuzz/run.sh build/fuzz 20 >"$logdir/fuzz.log" 2>&1 || rc=$?
  echo "$rc" >"$logdir/fuzzed"
  # The processor time of this subshell's children, every build and the fuzzing: asked here, as
  # a subshell of its own (a pipe) would have had no children yet.
  times >"$logdir/builds-times"
  echo "== builds and fuzzing done at $(at): processor $(tail -n 1 "$logdir/builds-times" | awk '{
    for (i = 1; i <= 2; i++) { split($i, t, "m"); s[i] = t[1] * 60 + t[2] } printf "%d s + %d s", s[1], s[2] }')"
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

# "passed failed skipped" for CTest's JUnit report $1 of a suite whose ctest ended with $2, and
# the gtest reports in directory $3 of the Windows shards. Skipped: disabled, or ended with the
# skip code; a test not run for another reason (no executable, a failed fixture) is a failure,
# and so is a missing report or a run that failed with no test failing. A shard counts as the
# cases of its gtest report; one that left none (a crash) is one failure more.
count() {
  python3 -c 'import os, re, sys, xml.etree.ElementTree as E
report, rc, gtest = sys.argv[1], int(sys.argv[2]), sys.argv[3]
good = bad = skip = 0
def cases(name):
    global good, bad, skip
    path = os.path.join(gtest, name + ".xml")
    if not os.path.exists(path): return False
    for case in E.parse(path).getroot().iter("testcase"):
        if case.find("failure") is not None: bad += 1
        elif case.get("status") == "notrun" or case.get("result") == "skipped" or case.find("skipped") is not None: skip += 1
        else: good += 1
    return True
for case in E.parse(report).getroot().iter("testcase"):
    name, status, skipped = case.get("name"), case.get("status"), case.find("skipped")
    if re.search(r"\.shard\d+of\d+$", name):
        before = bad
        if not cases(name) or (status != "run" and bad == before): bad += 1
    elif status == "run": good += 1
    elif status == "disabled" or (skipped is not None and skipped.get("message", "").startswith("SKIP_")): skip += 1
    else: bad += 1
if rc != 0 and bad == 0: bad = 1
print(good, bad, skip)' "$1" "$2" "$3" 2>/dev/null || echo "0 1 0"
}

# Runs command $2... and writes "wall user system" (whole seconds) to file $1: its wall time, and
# the processor time of it and of every process it started that ended meanwhile. It adopts the
# orphans among them (Wine's processes leave their parents early), which would count nowhere else.
measured() {
  python3 -c 'import ctypes, os, resource, subprocess, sys, time
ctypes.CDLL(None).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER
start = time.monotonic()
rc = subprocess.call(sys.argv[2:])
try:
    while os.waitpid(-1, os.WNOHANG)[0] != 0: pass
except ChildProcessError:
    pass
used = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(sys.argv[1], "w") as out:
    print("%d %d %d" % (time.monotonic() - start, used.ru_utime, used.ru_stime), file=out)
sys.exit(rc)' "$@"
}

# One suite: waits for its build, runs CTest, measures CTest alone (wall and processor time of
# it and what it started), prints its summary and leaves "passed failed skipped" in
# $logdir/result-<preset>.
suite() {
  local p=$1 rc
  built "$p" || { echo "0 1 0" >"$logdir/result-$p"; return; }
  echo "== tests: $p started at $(at)"
  rm -rf "$logdir/test-$p.xml" "build/$p/gtest-xml"
  measured "$logdir/time-$p" ctest --preset "$p" --output-junit "$root/$logdir/test-$p.xml" >"$logdir/test-$p.log" 2>&1
  rc=$?
  read -r wall user system <"$logdir/time-$p"
  count "$logdir/test-$p.xml" "$rc" "build/$p/gtest-xml" >"$logdir/result-$p"
  read -r good bad skip <"$logdir/result-$p"
  echo "== tests: $p ended at $(at): $good passed, $bad failed, $skip skipped; ${wall} s, processor ${user} s + ${system} s"
  grep -E '\*\*\*|\((Failed|Not Run|Skipped)\)' "$logdir/test-$p.log"
}

set -m
for p in $presets; do
  suite "$p" &
  suites+=($!)
done
set +m
for job in "${suites[@]}"; do wait "$job"; done
suites=()
wait "$builder"
builder=""

passed=0
failed=0
skipped=0
for p in $presets; do
  read -r good bad skip <"$logdir/result-$p" || { good=0 bad=1 skip=0; }
  passed=$((passed + good))
  failed=$((failed + bad))
  skipped=$((skipped + skip))
done

echo "== fuzzing (done at $(at))"
if [ "$(cat "$logdir/fuzzed" 2>/dev/null)" = 0 ]; then
  passed=$((passed + 1)); echo "fuzzing passed"
else
  failed=$((failed + 1)); echo "fuzzing failed:"; tail -n 40 "$logdir/fuzz.log"
fi

echo "== done at $(at)"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] || { echo "== disk at the end: $(disk_free)"; false; }
