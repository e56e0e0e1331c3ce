# Sourced by the install and package tests: builds a host project against an installed
# KX_Smartcard twice, with find_package and with pkg-config, and runs both. The hosts run against
# whatever resource manager LD_LIBRARY_PATH names (the tests give the fake); a foreign build's
# run through KX_RUNNER, its emulator. The caller defines fail().
# check_hosts WORK LIBDIR C_COMPILER [TOOLCHAIN_FILE [PREFIX]]
#   LIBDIR: where the hosts must load libKX_Smartcard.so.1 from; PREFIX: the install's prefix,
#   when it is not one CMake and pkg-config search anyway.
check_hosts() {
  hosts_work=$1 hosts_lib=$2 hosts_cc=$3 hosts_toolchain=${4:-} hosts_prefix=${5:-}
  hosts_project=$(cd "$(dirname "$0")" && pwd)/project
  cmake -S "$hosts_project" -B "$hosts_work/cmake-host" -DCMAKE_C_COMPILER="$hosts_cc" \
    ${hosts_prefix:+-DCMAKE_PREFIX_PATH="$hosts_prefix"} ${hosts_toolchain:+-DCMAKE_TOOLCHAIN_FILE="$hosts_toolchain"} \
    >"$hosts_work/cmake-host.log" 2>&1 || fail "configure: $(cat "$hosts_work/cmake-host.log")"
  cmake --build "$hosts_work/cmake-host" >>"$hosts_work/cmake-host.log" 2>&1 || fail "build: $(cat "$hosts_work/cmake-host.log")"
  check_host find_package "$hosts_work/cmake-host/kx_consumer"

  # pkg-config, as a Makefile would use it.
  [ -z "$hosts_prefix" ] || export PKG_CONFIG_PATH="$hosts_lib/pkgconfig"
  [ "$(pkg-config --modversion kx_smartcard)" = 1.0.2 ] || fail "pkg-config --modversion"
  # shellcheck disable=SC2046
  "$hosts_cc" -o "$hosts_work/pc-host" "$hosts_project/consumer.c" $(pkg-config --cflags --libs kx_smartcard) ||
    fail "pkg-config build"
  [ -z "$hosts_prefix" ] || export LD_LIBRARY_PATH="$hosts_lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  check_host pkg-config "$hosts_work/pc-host"
}

# check_host NAME PROGRAM: runs the host, which must see the resource manager and load the
# library from LIBDIR (what the target's loader lists, as ldd has it list).
check_host() {
  loaded=$(LD_TRACE_LOADED_OBJECTS=1 ${KX_RUNNER:-} "$2" | sed -n 's/^[[:space:]]*libKX_Smartcard\.so\.1 => \([^ ]*\) .*/\1/p')
  [ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$hosts_lib/libKX_Smartcard.so.1")" ] ||
    fail "$1 loads '$loaded', not the library of $hosts_lib"
  out=$(${KX_RUNNER:-} "$2") || fail "$1 host failed: $out"
  [ "$out" = "SCardEstablishContext succeeded." ] || fail "$1 host: '$out'"
  echo "$1: $out"
}
