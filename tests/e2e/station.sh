#!/bin/bash
# kxcard --mqtt on the testbed with two readers, against private brokers: station_e2e.py.
. "$(dirname "$0")/lib.sh"
need_testbed
command -v mosquitto >/dev/null || { echo "no mosquitto: skipped"; exit $SKIP; }
start_bed 2
STATION_SOURCE=$(cd "$(dirname "$0")/../.." && pwd) /usr/bin/python3 "$(dirname "$0")/station_e2e.py" "${kxcard[@]}"
