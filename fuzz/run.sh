#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) in BUILD_DIR and runs each for SECONDS
# (default 20). Fails on the first crash, sanitizer report or failed property, leaving the input
# that caused it as BUILD_DIR/fuzz/<target>-crash-*.
# Usage: fuzz/run.sh BUILD_DIR [SECONDS]. BUILD_DIR is a build of its own (it is configured with clang).
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SECONDS]" >&2
  exit 2
fi
build=$1
seconds=${2:-20}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

cmake -S "$source_dir" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kx_fuzz -j"$(nproc)" >/dev/null

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in $(cat "$build/fuzz/targets.txt"); do
  corpus="$build/fuzz/corpus/$target"
  log="$build/fuzz/$target.log"
  mkdir -p "$corpus"
  # fuzz/seeds/<target>, where there is one, starts a fresh corpus from well-formed inputs.
  seeds=$source_dir/fuzz/seeds/$target
  [ -d "$seeds" ] || seeds=
  if "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$build/fuzz/$target-" "$corpus" ${seeds:+"$seeds"} >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$target: ok, $runs runs in $seconds s"
  else
    tail -n 40 "$log" >&2
    echo "$target: FAILED (log: $log)" >&2
    exit 1
  fi
done
