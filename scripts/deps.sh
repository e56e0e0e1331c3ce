#!/bin/sh
# Installs on a Debian 12 machine what building and testing need and is missing. apt-get runs
# only when a package is missing, so a second run changes nothing.
# Usage: scripts/deps.sh [test|demo]
set -eu
native=$(dpkg --print-architecture)
foreign=""   # architectures whose packages are installed beside the native ones (multiarch)
case "${1:-test}" in
  test)
    pkgs="cmake make g++ googletest libbenchmark-dev clang libclang-rt-14-dev
          g++-mingw-w64-i686-posix mingw-w64-i686-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
          wine wine32:i386 wine64 fp-compiler fpc-source
          pcscd libpcsclite1 vsmartcard-vpcd util-linux procps
          dpkg-dev zip unzip pkg-config libglib2.0-dev man-db
          libpcsclite-dev libmosquitto-dev libsqlite3-dev chromium chromium-driver python3-selenium"
    pkgs="$pkgs python3 python3-venv python3-pytest python3-build flit"  # the Python package: tests, wheel, sdist
    pkgs="$pkgs mosquitto mosquitto-clients python3-paho-mqtt openssl systemd"  # the station's tests: broker, subscriber, TLS, unit check
    # --type: the headers of the libraries it loads at run time (libX11, libXtst, libevdev,
    # libxkbcommon with the layouts' data), and for its tests a private X server, setxkbmap and
    # libXtst itself.
    pkgs="$pkgs libx11-dev libxtst-dev libevdev-dev libxkbcommon-dev xkb-data xvfb x11-xkb-utils"
    # The Arm builds: Debian's cross compilers, the target's libraries for building and for
    # running under qemu-user (its loader and libraries come from these packages too).
    pkgs="$pkgs g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static"
    # The Debian packages (debian/): debhelper, lintian, and dpkg-buildpackage -a's cross toolchains.
    pkgs="$pkgs debhelper lintian crossbuild-essential-arm64 crossbuild-essential-armhf"
    pkgs="$pkgs gdb-multiarch"  # reads a crash of theirs: qemu-user's core files and its gdb stub
    for a in arm64 armhf; do
      pkgs="$pkgs libc6:$a libstdc++6:$a libpcsclite1:$a libpcsclite-dev:$a libglib2.0-dev:$a libmosquitto-dev:$a libsqlite3-dev:$a"
      pkgs="$pkgs libx11-dev:$a libxtst-dev:$a libevdev-dev:$a libxkbcommon-dev:$a"  # declarations of what kxcard --type loads
    done
    foreign="i386 arm64 armhf" ;;
  demo)
    pkgs="cmake make g++ googletest pcscd libpcsclite1 vsmartcard-vpcd util-linux procps
          pkg-config libmosquitto-dev libsqlite3-dev libx11-dev libxtst-dev libevdev-dev libxkbcommon-dev xkb-data" ;;
  *) echo "usage: $0 [test|demo]" >&2; exit 2 ;;
esac

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

for a in $foreign; do
  dpkg --print-foreign-architectures | grep -qx "$a" || $SUDO dpkg --add-architecture "$a"
done

# Whether package $1 is installed: the named architecture's for NAME:ARCH, else the native one
# (or an architecture-independent one), never only another architecture's copy.
installed() {
  case $1 in *:*) arch=${1#*:} ;; *) arch="$native|all" ;; esac
  dpkg-query -W -f='${Architecture} ${Status}\n' "$1" 2>/dev/null | grep -qE "^($arch) install ok installed$"
}
missing=""
for p in $pkgs; do
  installed "$p" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
fi
