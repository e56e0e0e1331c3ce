#!/bin/bash
# kxcard --serve --mqtt --json on the testbed (two readers, one used) with a standard output that nobody reads:
# stalled_e2e.py.
. "$(dirname "$0")/lib.sh"
need_testbed
command -v mosquitto >/dev/null || { echo "no mosquitto: skipped"; exit $SKIP; }
start_bed 2
/usr/bin/python3 "$(dirname "$0")/stalled_e2e.py" "${kxcard[@]}"
