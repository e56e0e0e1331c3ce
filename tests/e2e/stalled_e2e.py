"""kxcard --serve --mqtt --json on a testbed (run by stalled.sh with the kxcard
command), its standard output a pipe of 4 KiB that nobody reads: every one of 12 taps still
reaches a client of the stream and the broker, at once. Once the pipe is read, every line that
waited comes (the buffer holds far more than 12 taps' lines; what it drops is the unit tests'),
and kxcard ends cleanly."""
import fcntl
import os
import signal
import sys
import tempfile
import shutil
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from mqtt_lib import Broker, Subscriber, wait_until  # noqa: E402
from serve_lib import Kxcard, Stream, fail, pump_until  # noqa: E402

KXBED = os.environ["KXBED"]
TAPS = 12
F_SETPIPE_SZ = 1031
work = tempfile.mkdtemp(prefix="kx-stalled.")
broker = None


def bed(*args):
    import subprocess
    subprocess.run([KXBED, *args], check=True, stdout=subprocess.DEVNULL)


try:
    broker = Broker(work)
    sub = Subscriber(broker.port)
    wait_until(sub.client.is_connected, 20, "the subscriber did not connect")
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    kx = Kxcard(sys.argv[1:], "--json", "--mqtt", "mqtt://127.0.0.1:%d" % broker.port, "--station", "s",
                "--spool", os.path.join(work, "spool"), stdout=write_end)
    os.close(write_end)
    stream = Stream(kx.port)
    pump_until([stream], lambda: stream.events, 30, "no first event")
    for tap in range(TAPS):
        uid = "04 00 %02X 81" % tap
        bed("place", "0", "--uid-answer", uid + " 90 00")
        pump_until([stream], lambda: uid in stream.cards(), 30, "tap %d did not reach the stream" % tap)
        bed("remove", "0")
        pump_until([stream], lambda: stream.cards()[-1] == "", 30, "removal %d did not reach the stream" % tap)
    wait_until(lambda: len([c for c in sub.cards() if c.get("present")]) == TAPS, 30,
               "%d of %d taps reached the broker" % (len([c for c in sub.cards() if c.get("present")]), TAPS))
    # Read at last: every line that waited comes.
    out = b""

    def drain():
        global out
        while True:
            chunk = os.read(read_end, 65536)
            if not chunk:
                return
            out += chunk

    threading.Thread(target=drain, daemon=True).start()
    uids = ['"card_id":"04 00 %02X 81"' % tap for tap in range(TAPS)]
    wait_until(lambda: all(u.encode() in out for u in uids), 30, "not every card line came once the output was read")
    if b"dropped" in out:
        fail("lines were dropped: %s" % out.decode()[-400:])
    rc = kx.stop()
    if rc != 0:
        fail("kxcard ended with %d: %s" % (rc, kx.stderr.decode(errors="replace")))
    print("kxcard with an output nobody reads: %d taps on the stream and the broker, then all its lines" % TAPS)
finally:
    if broker is not None and broker.proc.poll() is None:
        broker.stop()
    shutil.rmtree(work, ignore_errors=True)
