# Shared by the wedge's tests under X: a private Xvfb display with a keyboard map, and the
# tests' key recorder focused on it. Sourced after tests/e2e/lib.sh; the test sets KX_KEY_RECORDER.
x_pids=()

stop_x() {
  local p
  for p in "${x_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${x_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  x_pids=()
}
trap 'rc=$?; stop_x; (exit $rc); cleanup' EXIT

# Skips the test where Xvfb or setxkbmap is missing, saying so.
need_x() {
  local tool
  for tool in Xvfb setxkbmap; do
    command -v "$tool" >/dev/null || { echo "SKIP: no $tool (Debian: xvfb, x11-xkb-utils)"; exit $SKIP; }
  done
}

# Starts Xvfb on a free display with keyboard map LAYOUT and exports DISPLAY.
start_x() {
  : >"$work/display"
  Xvfb -displayfd 9 -nolisten tcp -noreset 9>"$work/display" >"$work/xvfb.log" 2>&1 &
  x_pids+=($!)
  wait_until "Xvfb named no display" test -s "$work/display"
  export DISPLAY=":$(head -n1 "$work/display")"
  setxkbmap -layout "$1" || fail "setxkbmap -layout $1"
}

# Starts the recorder with the focus (ARGS: --caps-lock, --times FILE); its text is $work/typed.
start_recorder() {
  rm -f "$work/ready"
  "$KX_KEY_RECORDER" "$work/typed" "$work/ready" "$@" &
  x_pids+=($!)
  wait_until "the key recorder is not ready" test -e "$work/ready"
}

typed_lines() { wc -l <"$work/typed"; }

has_typed() { [ "$(typed_lines)" -ge "$1" ]; }

# Waits until COUNT lines in all were typed.
expect_typed() { wait_until "no $1 typed line(s)" has_typed "$1"; }
