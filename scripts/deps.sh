#!/bin/sh
# Installs on a Debian 12 machine what building and testing need and is missing. apt-get runs
# only when a package is missing, so a second run changes nothing.
# Usage: scripts/deps.sh [test|demo]
set -eu
need_i386=no
case "${1:-test}" in
  test)
    pkgs="cmake make g++ googletest libbenchmark-dev clang libclang-rt-14-dev
          g++-mingw-w64-i686-posix mingw-w64-i686-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
          wine wine32:i386 wine64 fp-compiler fpc-source
          pcscd libpcsclite1 vsmartcard-vpcd util-linux procps
          dpkg-dev zip unzip pkg-config libglib2.0-dev man-db
          libmosquitto-dev chromium chromium-driver python3-selenium"
    pkgs="$pkgs python3 python3-venv python3-pytest python3-build flit"  # the Python package: tests, wheel, sdist
    pkgs="$pkgs mosquitto mosquitto-clients python3-paho-mqtt openssl systemd"  # the station's tests: broker, subscriber, TLS, unit check
    need_i386=yes ;;
  demo)
    pkgs="cmake make g++ googletest pcscd libpcsclite1 vsmartcard-vpcd util-linux procps
          pkg-config libmosquitto-dev" ;;
  *) echo "usage: $0 [test|demo]" >&2; exit 2 ;;
esac

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

if [ "$need_i386" = yes ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi

missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
fi
