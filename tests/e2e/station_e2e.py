"""kxcard --mqtt on a testbed of two readers (run by station.sh with the kxcard command, its
build's emulator first if any, and KXBED and STATION_SOURCE set). Every card event kxcard prints reaches a subscriber as the same object with an id,
in order, each id once: 100 taps on both readers; 20 taps while the broker is stopped, which go out
once it is back, replayed; 10 taps waiting for a stopped broker when kxcard is SIGKILLed, which the
next kxcard sends. The spool's disk full while the broker is connected: taps sent unstored, and
stored again once there is room; the spool directory removed: a new store takes the taps. Last,
the service's command line (the unit's ExecStart with /etc/default/kxcard's options) on the testbed."""
import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile
import time
import shutil

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from mqtt_lib import Broker, Kxcard, Subscriber, check_ids, fail, spooled, wait_until, without_id  # noqa: E402

KXBED = os.environ["KXBED"]
KXCARD = sys.argv[1:]
SOURCE = os.environ["STATION_SOURCE"]
work = tempfile.mkdtemp(prefix="kx-station-e2e.")
readers = [line.split(" ", 2)[2] for line in
           subprocess.run([KXBED, "readers"], check=True, capture_output=True, text=True).stdout.splitlines()]
taps = 0


def bed(*args):
    subprocess.run([KXBED, *args], check=True, stdout=subprocess.DEVNULL)


def placed(kx):
    return [c for c in kx.cards() if c["present"]]


def round_of_taps(kx):
    """A card placed on each reader, each with a UID of its own, then both taken away."""
    global taps
    before, removals = len(placed(kx)), len(kx.cards()) - len(placed(kx))
    for reader in range(len(readers)):
        bed("place", str(reader), "--uid-answer", "04 %02X %02X 81 90 00" % (taps >> 8, taps & 0xFF))
        taps += 1
    wait_until(lambda: len(placed(kx)) == before + len(readers), 30, "the round's cards were not printed")
    for reader in range(len(readers)):
        bed("remove", str(reader))
    wait_until(lambda: len(kx.cards()) - len(placed(kx)) >= removals + len(readers), 30,
               "the round's removals were not printed")


def check_delivery(kx, sub, station, first=0):
    """The card messages from kxcard's card number FIRST on are what it printed, in order, each once
    (the subscriber has had every one before them)."""
    printed = kx.cards()[first:]
    wait_until(lambda: len(sub.cards()) >= first + len(printed), 60,
               "%d of %d card messages came" % (len(sub.cards()) - first, len(printed)))
    got = sub.cards()[first:first + len(printed)]
    if [without_id(c) for c in got] != printed:
        fail("the card messages are not what kxcard printed:\n%s\n%s" % (got[:6], printed[:6]))
    seqs = check_ids(sub.cards(), station)
    for store in set(s for s, _ in seqs):
        of_store = [n for s, n in seqs if s == store]
        if of_store != sorted(set(of_store)):
            fail("card messages of store %s out of order or twice: %s" % (store, of_store))


try:
    b = Broker(work)
    sub = Subscriber(b.port)
    wait_until(sub.client.is_connected, 20, "the subscriber did not connect")
    spool = os.path.join(work, "spool")
    args = ["--mqtt", "mqtt://127.0.0.1:%d/test" % b.port, "--spool", spool, "--station", "gate"]
    kx = Kxcard(KXCARD, *args)
    kx.wait_said("connected to")

    # 100 taps on two readers: each arrives with its reader, in order.
    while taps < 100:
        round_of_taps(kx)
    check_delivery(kx, sub, "gate")
    if any(c["replayed"] or c["stale"] or c["age_ms"] > 5000 for c in sub.cards()):
        fail("taps sent while connected came as replayed, stale or old: %s" % sub.cards()[:4])
    uids = [c["card_id"] for c in sub.cards() if c["present"]]
    if sorted(uids) != ["04 %02X %02X 81" % (tap >> 8, tap & 0xFF) for tap in range(100)]:
        fail("the taps' UIDs: %s" % uids)
    for card in (c for c in sub.cards() if c["present"]):
        tap = int(card["card_id"][3:5] + card["card_id"][6:8], 16)
        if card["reader"] != readers[tap % 2]:
            fail("tap %d came as %s, placed on '%s'" % (tap, card, readers[tap % 2]))
    wait_until(lambda: sub.on("/readers"), 20, "no reader list")
    listed = sub.on("/readers")[-1]
    if [r.get("reader") for r in listed.get("readers", [])] != readers:
        fail("the reader list %s does not name %s" % (listed, readers))

    # The broker away while 40 taps happen (as long as they take): all go out once it is back,
    # the 80 events more than kxcard holds in memory (the rest are read back from the store),
    # and the taps after that drain go out as well.
    first = len(kx.cards())
    b.stop()
    for _ in range(20):
        round_of_taps(kx)
    kx.wait_said("lost the connection")
    b.start()
    check_delivery(kx, sub, "gate", first)
    if not all(c["replayed"] for c in sub.cards()[first:]):
        fail("taps stored across the outage did not come as replayed: %s" % sub.cards()[first:first + 4])
    wait_until(lambda: not spooled(spool), 20, "the drained events still wait in the spool")
    after = len(kx.cards())
    round_of_taps(kx)
    check_delivery(kx, sub, "gate", after)

    # SIGKILL while 10 taps wait for a stopped broker: the next kxcard sends them.
    first = len(kx.cards())
    b.stop()
    for _ in range(5):
        round_of_taps(kx)
    wait_until(lambda: len(spooled(spool)) == len(kx.cards()) - first, 20, "the taps did not wait in the spool")
    kx.proc.kill()
    kx.proc.wait()
    b.start()
    again = Kxcard(KXCARD, *args)
    check_delivery(kx, sub, "gate", first)
    if again.stop() != 0:
        fail("kxcard ended badly: %s" % again.err)

    # The spool's disk full while the broker is connected: each tap goes out unstored, said and
    # counted; once there is room again, taps are stored again. A tmpfs of its own, in a mount
    # namespace of kxcard's, filled from inside it.
    small = os.path.join(work, "small")
    os.makedirs(small)
    full = Kxcard(["unshare", "--mount", "sh", "-c", 'mount -t tmpfs -o size=2m tmpfs "$0" && exec "$@"', small] + KXCARD,
                  "--mqtt", "mqtt://127.0.0.1:%d/test" % b.port, "--spool", small, "--station", "gate")
    full.wait_said("connected to")

    def inside(*command):
        subprocess.run(["nsenter", "-t", str(full.proc.pid), "-m", *command], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    inside("dd", "if=/dev/zero", "of=%s/fill" % small, "bs=64k")
    first = len(sub.cards())
    round_of_taps(full)
    full.wait_said("sent a card event unstored")
    check_delivery(full, sub, "gate", first)
    wait_until(lambda: sub.on("/status")[-1].get("unstored", 0) >= 2, 20, "the status does not count the unstored taps")
    inside("rm", "%s/fill" % small)
    time.sleep(6)  # the store is tried again after 5 s
    said = len(full.err)
    first = len(sub.cards())
    round_of_taps(full)
    check_delivery(full, sub, "gate", first)
    if any("unstored" in line for line in full.err[said:]):
        fail("taps still went unstored once there was room: %s" % full.err[said:])
    full.wait_said("storing card events again")
    if full.stop() != 0:
        fail("kxcard ended badly: %s" % full.err)

    # The spool directory removed under a running kxcard: the next taps are stored in a new one.
    kx = Kxcard(KXCARD, *args)
    kx.wait_said("connected to")
    shutil.rmtree(spool)
    first = len(sub.cards())
    round_of_taps(kx)
    check_delivery(kx, sub, "gate", first)
    kx.wait_said("was removed or replaced under kxcard")
    if not os.path.exists(os.path.join(spool, "events.sqlite")) or kx.said("refused"):
        fail("no new store after the spool was removed: %s" % kx.err)
    if kx.stop() != 0:
        fail("kxcard ended badly: %s" % kx.err)
    sub.close()

    # The service: the unit's command line with the options of /etc/default/kxcard (the broker
    # moved to this test's), its state directory in $STATE_DIRECTORY and the host name as station.
    with open(os.path.join(SOURCE, "packaging/station/kxcard.service.in")) as f:
        exec_start = re.search(r"^ExecStart=(.*)$", f.read(), re.M).group(1)
    with open(os.path.join(SOURCE, "packaging/station/kxcard.default")) as f:
        options = re.search(r'^KXCARD_OPTIONS="(.*)"$', f.read(), re.M).group(1)
    options = options.replace("mqtt://localhost", "mqtt://127.0.0.1:%d" % b.port)
    command = shlex.split(exec_start.replace("$KXCARD_OPTIONS", options))
    if command[0] != "@KX_BINDIR@/kxcard":
        fail("the unit runs %s" % command[0])
    command = KXCARD + command[1:]
    sub = Subscriber(b.port, client_id="kxtest-service")
    wait_until(sub.client.is_connected, 20, "the subscriber did not connect")
    state = os.path.join(work, "state")
    service = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env=dict(os.environ, STATE_DIRECTORY=state))
    bed("place", "0", "--uid-answer", "04 A1 6A 81 90 00")
    wait_until(lambda: any(c["card_id"] == "04 A1 6A 81" for c in sub.cards()), 30,
               "the service's command line sent no card")
    # The default station name: the host name and 6 hex digits of the machine.
    station = sub.cards()[-1]["id"].rsplit(":", 2)[0]
    host, _, tag = station.rpartition("-")
    if host != socket.gethostname()[:57] or len(tag) != 6:
        fail("the service's station name %s is not the host name and a machine identifier" % station)
    check_ids(sub.cards()[-1:], station)
    wait_until(lambda: any(t == "homeassistant/tag/kxcard_%s/config" % station.replace("_", "_5f").replace(".", "_2e")
                           for t, _, _ in sub.messages), 20, "no discovery config from the service")
    if not spooled(state) == [] or not os.path.exists(os.path.join(state, "events.sqlite")):
        fail("the service kept no spool in $STATE_DIRECTORY")
    service.terminate()
    if service.wait(30) != 0:
        fail("the service's kxcard ended badly: %s" % service.stderr.read().decode())
    if b"04 A1 6A 81" in service.stderr.read():
        fail("the service (--quiet) put a UID on its standard error")
    bed("remove", "0")
    sub.close()
    b.stop()
    print("kxcard --mqtt on the testbed: 100 taps, an outage, a SIGKILL and the service's command line")
finally:
    shutil.rmtree(work, ignore_errors=True)
