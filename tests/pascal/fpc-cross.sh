#!/bin/sh
# Builds a Free Pascal cross compiler for Windows and its run-time library from Debian's
# fpc-source, with Debian's native Free Pascal (fp-compiler): Debian ships no Windows units.
# Free Pascal assembles and links Windows programs itself, so nothing else is needed.
# Usage: fpc-cross.sh i386|x86_64 OUT_DIR
#   OUT_DIR/ppcross386 (or ppcrossx64) and OUT_DIR/units/rtl; compile with
#   OUT_DIR/ppcross386 -n -Twin32 -Fu OUT_DIR/units/rtl (-Twin64 for x86_64).
set -eu
cpu=$1 out=$2
case $cpu in
  i386) name=ppcross386 os=win32 cpudef=I386 ;;
  x86_64) name=ppcrossx64 os=win64 cpudef=X86_64 ;;
  *) echo "usage: $0 i386|x86_64 OUT_DIR" >&2; exit 2 ;;
esac
version=$(fpc -iV)
src=/usr/share/fpcsrc/$version
fpcdir=$(dirname "$(readlink -f "$(fpc -PB)")")
host_units=$fpcdir/units/$(fpc -iTP)-$(fpc -iTO)/rtl
msgfile=$fpcdir/msg/errore.msg
[ -d "$src/compiler" ] && [ -d "$src/rtl/$os" ] || { echo "$0: $src lacks the sources (fpc-source)" >&2; exit 1; }

work=$out/work
rm -rf "$out"
mkdir -p "$work/msg" "$work/compiler" "$out/units/rtl"
trap '[ $? -eq 0 ] || tail -n 30 "$work/build.log" >&2' EXIT

# The compiler's message texts are generated from its message file (the sources lack them).
fpc -n -Fu"$host_units" -FE"$work/msg" "$src/compiler/utils/msg2inc.pp" >"$work/build.log"
(cd "$work/msg" && ./msg2inc "$msgfile" msg msg >>"$work/build.log")

(cd "$src/compiler" &&
  fpc -n -Ur -Xs -O2 -Fu"$host_units" -d$cpudef -Fu$cpu -Fi$cpu -Fux86 -Fix86 -Fusystems -Fi"$work/msg" \
    -FU"$work/compiler" -o"$out/$name" pp.pas >>"$work/build.log")

# The run-time library, in the order of its own makefile: system, objpas, then every unit
# through buildrtl.
rtl="$out/$name -n -T$os -P$cpu -Ur -Xs -O2 -d$cpu -FE$out/units/rtl -Fu$out/units/rtl
     -Fi../inc -Fi../$cpu -Fi../win -Fi../x86 -Fi../objpas -Fi../objpas/sysutils -Fi../objpas/classes
     -Fi../win/wininc -Fu../inc -Fu../$cpu -Fu../win -Fu../win/wininc -Fu../objpas -Fu../x86"
(cd "$src/rtl/$os" &&
  $rtl -Us -Sg system.pp >>"$work/build.log" &&
  $rtl ../objpas/objpas.pp >>"$work/build.log" &&
  $rtl buildrtl.pp >>"$work/build.log")
rm -rf "$work"
