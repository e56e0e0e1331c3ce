#!/bin/bash
# kxcard --serve on the testbed, with clients over HTTP and a real browser: serve_e2e.py.
. "$(dirname "$0")/lib.sh"
need_testbed
start_bed 2 --name "Door: North, 2"
/usr/bin/python3 "$(dirname "$0")/serve_e2e.py" "${kxcard[@]}"
