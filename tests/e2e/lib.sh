# Shared by the end-to-end tests: a testbed of their own, kxcard in the background, and waits
# on kxcard's output. Sourced; the test sets KXBED, KXBED_TOOLS and KXCARD, and KX_RUNNER for a
# foreign build (CTest does).
set -euo pipefail

SKIP=77               # CTest's SKIP_RETURN_CODE
WAIT_S=10             # generous: pcscd looks at a vpcd reader every 400 ms
work=$(mktemp -d /tmp/kx-e2e.XXXXXX)
export KXBED_STATE=$work/bed
kxcard_pid=""
# The build's programs run through its emulator, if it has one.
read -r -a runner <<<"${KX_RUNNER:-}"
kxcard=("${runner[@]}" "$KXCARD")

cleanup() {
  local rc=$?
  if [ -n "$kxcard_pid" ]; then kill -KILL "$kxcard_pid" 2>/dev/null || true; wait "$kxcard_pid" 2>/dev/null || true; fi
  "$KXBED" stop >/dev/null 2>&1 || true
  if [ $rc -ne 0 ] && [ $rc -ne $SKIP ] && [ -f "$work/out" ]; then
    echo "--- kxcard's output:"; cat "$work/out"; echo "--- its errors:"; cat "$work/err" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() { echo "FAIL: $*" >&2; exit 1; }

# Skips the test when this machine cannot run the testbed.
need_testbed() { "$KXBED" check || exit $SKIP; }

# Starts a testbed (kxbed start ARGS...), stopped by itself should this test be killed.
start_bed() {
  "$KXBED" start "$@" --owner $$
  export "$("$KXBED" env)"
}

# A background job starts with SIGINT ignored, which kxcard keeps; stop_kxcard sends SIGINT.
# The files exist before it starts, so a mark taken at once finds them.
start_kxcard() {
  : >"$work/out"
  : >"$work/err"
  env --default-signal=INT "${kxcard[@]}" "$@" >"$work/out" 2>"$work/err" &
  kxcard_pid=$!
}

# Ends kxcard as Ctrl+C would and expects a clean end (exit 0; sanitizers report here).
stop_kxcard() {
  local rc=0
  kill -INT "$kxcard_pid"
  wait "$kxcard_pid" || rc=$?
  kxcard_pid=""
  [ $rc -eq 0 ] || fail "kxcard ended with $rc after SIGINT"
}

# The number of output lines so far: later expectations look only at what follows.
mark() { wc -l <"$work/out"; }

lines_after() { tail -n +$(($1 + 1)) "$work/out"; }

# Runs COMMAND... until it succeeds; fails the test with WHAT after WAIT_S seconds.
wait_until() {
  local what=$1 i
  shift
  for ((i = 0; i < WAIT_S * 20; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  fail "$what within ${WAIT_S}s"
}

has_lines() { [ "$(lines_after "$1" | grep -cF -- "$2")" -ge "$3" ]; }

# Waits until a line after MARK holds TEXT, COUNT times (default once).
expect_line() { wait_until "no ${3:-1} line(s) with '$2'" has_lines "$1" "$2" "${3:-1}"; }

expect_no_line() {
  ! lines_after "$1" | grep -qF -- "$2" || fail "unexpected line with '$2'"
}

open_fds() { ls "/proc/$kxcard_pid/fd" | wc -l; }
