#!/bin/sh
# systemctl as the package test gives it to the maintainer scripts, through deb-systemd-invoke
# and on its own: every call's words (options left out) go to KX_SYSTEMCTL_LOG. A unit is enabled
# while its multi-user.target.wants link exists (enable makes it, as systemctl does) and active
# from a start to a stop; a start notes the inode of /usr/bin/kxcard, the binary the station would run.
set -eu
words="" now=""
for a; do
  case $a in --now) now=1 ;; -*) ;; *) words="$words $a" ;; esac
done
# shellcheck disable=SC2086
set -- $words
verb=$1
shift
log=$KX_SYSTEMCTL_LOG state=$KX_SYSTEMCTL_STATE
run() { stat -c %i /usr/bin/kxcard >"$state/$1.active"; echo "$verb $1 $(cat "$state/$1.active")" >>"$log"; }
case $verb in
  start | restart)
    for u; do run "$u"; done ;;
  try-restart)
    for u; do
      if [ -f "$state/$u.active" ]; then run "$u"; else echo "$verb $u inactive" >>"$log"; fi
    done ;;
  enable)
    for u; do
      mkdir -p /etc/systemd/system/multi-user.target.wants
      ln -sf "/lib/systemd/system/$u" "/etc/systemd/system/multi-user.target.wants/$u"
      echo "enable $u" >>"$log"
      [ -z "$now" ] || run "$u"
    done ;;
  stop)
    for u; do rm -f "$state/$u.active"; echo "stop $u" >>"$log"; done ;;
  is-enabled)
    echo "$verb $*" >>"$log"
    if [ -L "/etc/systemd/system/multi-user.target.wants/$1" ]; then echo enabled; else echo disabled; exit 1; fi ;;
  is-active)
    echo "$verb $*" >>"$log"
    [ -f "$state/$1.active" ] ;;
  *)
    echo "$verb $*" >>"$log" ;;
esac
