#!/bin/bash
# bench/run.sh [OPTIONS]: the system benchmarks in one command. Installs what is missing
# (Debian 12), builds the optimised and the AddressSanitizer configuration in build/bench-linux
# and build/bench-asan, and runs bench/measure.py: taps, idle cost, start and stop, scale, the
# host thread's longest dispatch, kxcard's end while pcscd is frozen, soak and a ground-truth soak, for kxcard and side by side for pcsc_scan -n and a pyscard observer, and kxcard --type's
# taps into a window of a private Xvfb, on a private testbed; then the station's part
# (bench/station.py: its store's disk per event, the drain, a tap's median and p99, idle memory,
# against their targets), unless --only names parts. Prints the report; the raw figures and every
# program's output stay in build/bench-linux/bench-results. OPTIONS go to measure.py (--taps N,
# --idle S, --soak N, --only PART...; bench/run.sh --help lists them). Needs root, as the testbed does.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$root/build/bench-linux
asan=$root/build/bench-asan

case " $* " in *" -h "*|*" --help "*) exec /usr/bin/python3 "$here/measure.py" --help ;; esac
[ "$(id -u)" = 0 ] || { echo "bench/run.sh: the testbed needs root (a mount namespace for its pcscd)" >&2; exit 1; }

packages=(cmake g++ pkg-config googletest libbenchmark-dev libpcsclite-dev pcscd vsmartcard-vpcd util-linux
          coreutils python3 pcsc-tools python3-pyscard libx11-dev libxtst-dev libevdev-dev xvfb
          libmosquitto-dev libsqlite3-dev mosquitto python3-paho-mqtt)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench/run.sh: installing ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
fi

jobs=$(nproc)
cd "$root"
cmake --preset linux -B "$build" >/dev/null
cmake --build "$build" -j"$jobs" --target kxcard kxvcard KX_Smartcard kx_pcsc_observer kx_key_recorder kx_bench_lifecycle \
  kx_bench_scale kx_bench_dispatch >/dev/null
cmake --preset linux-asan -B "$asan" >/dev/null
cmake --build "$asan" -j"$jobs" --target kxcard >/dev/null

rm -rf "$build/bench-results"
/usr/bin/python3 "$here/measure.py" --build "$build" --asan-build "$asan" --out "$build/bench-results" "$@"
case " $* " in *" --only"*) exit 0 ;; esac
echo
exec /usr/bin/python3 "$here/station.py" --build "$build"
