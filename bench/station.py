#!/usr/bin/python3
"""The station's cost, by hand as root (the testbed's pcscd needs a mount namespace), from a
linux build: bench/station.py [--build build/linux] [--taps 100] [--events 10000] [--idle 30]

taps: testbed with 2 readers, a private Mosquitto broker on loopback and a subscriber; a card is
placed (alternating readers, a new UID each time) after a pause of 0.3-0.7 s; kxcard's own card
line (the moment pcscd's notice reached kxcard) and the subscriber's card message are stamped on
arrival: their difference is what the station adds (the store's durable write, the hand-over
to the network thread, the publish and the broker's delivery).
store: EVENTS waiting card events in the older store's form (a file per event), which kxcard
takes over into its database while the broker is away: the disk both take per event; then the
broker comes back and the events drain: the time from kxcard's "connected" to the subscriber's
last message, and kxcard's private dirty memory before the take-over, with every event waiting
and after the drain.
idle: the same testbed without a card, kxcard alone and kxcard --mqtt connected, each given 1 s
and then measured for the window: CPU seconds of all its threads, wake-ups per second (voluntary
context switches of every thread) and private dirty memory (/proc/PID/smaps_rollup)."""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "cli"))
from mqtt_lib import Broker, Subscriber, wait_until  # noqa: E402

args = argparse.ArgumentParser(description=__doc__.split("\n")[0])
args.add_argument("--build", default=os.path.join(root, "build", "linux"))
args.add_argument("--taps", type=int, default=100)
args.add_argument("--events", type=int, default=10000)
args.add_argument("--idle", type=float, default=30)
opts = args.parse_args()
KXCARD = os.path.join(opts.build, "cli", "kxcard")
KXBED = os.path.join(root, "testbed", "kxbed")
work = tempfile.mkdtemp(prefix="kx-station-bench.")
env = dict(os.environ, KXBED_STATE=os.path.join(work, "bed"), KXBED_TOOLS=os.path.join(opts.build, "testbed"))


def bed(*a):
    return subprocess.run([KXBED, *a], check=True, env=env, capture_output=True, text=True).stdout


# Pages of a program just built may still be dirty in the page cache, and count as its private
# dirty memory until written back.
os.sync()
bed("start", "2", "--owner", str(os.getpid()))
key, _, value = bed("env").strip().partition("=")
env[key] = value


class Stamped:
    """kxcard --json ARGS, each card line and each line of stderr stamped on arrival."""

    def __init__(self, *extra):
        self.proc = subprocess.Popen([KXCARD, "--json", *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.cards, self.err = [], []
        threading.Thread(target=self._out, daemon=True).start()
        threading.Thread(target=lambda: [self.err.append((time.monotonic(), l.decode())) for l in self.proc.stderr],
                         daemon=True).start()

    def _out(self):
        for line in self.proc.stdout:
            if b'"card_id"' in line:
                self.cards.append((time.monotonic(), json.loads(line)))

    def said(self, text):
        return next((t for t, line in list(self.err) if text in line), None)

    def cpu(self):
        """(CPU seconds, voluntary context switches) of all threads so far."""
        seconds, switches = 0.0, 0
        for tid in os.listdir("/proc/%d/task" % self.proc.pid):
            with open("/proc/%d/task/%s/stat" % (self.proc.pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            seconds += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            with open("/proc/%d/task/%s/status" % (self.proc.pid, tid)) as f:
                switches += int(next(l for l in f if l.startswith("voluntary_ctxt_switches")).split()[1])
        return seconds, switches

    def dirty_kb(self):
        with open("/proc/%d/smaps_rollup" % self.proc.pid) as f:
            return int(next(l for l in f if l.startswith("Private_Dirty:")).split()[1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(60)


def disk_bytes(directory):
    """What the files of DIRECTORY take on the disk (allocated blocks)."""
    return sum(os.stat(os.path.join(directory, n)).st_blocks * 512 for n in os.listdir(directory))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def row(what, target, measured, met):
    print("| %s | %s | %s | %s |" % (what, target, measured, "met" if met else "NOT MET"))


try:
    # The subscriber may come back after kxcard: its session keeps every message meanwhile.
    broker = Broker(work, extra="max_queued_messages 0")
    sub = Subscriber(broker.port)
    placed, arrivals = {}, []  # a placement's UID -> its arrival; every card message's arrival

    def arrived(c, u, m):
        if m.topic.endswith("/card"):
            card = json.loads(m.payload)
            arrivals.append(time.monotonic())
            if card.get("present"):
                placed.setdefault(card["card_id"], arrivals[-1])
    sub.client.on_message = arrived
    wait_until(sub.client.is_connected, 20, "the subscriber did not connect")

    def mqtt(spool):
        return ["--mqtt", "mqtt://127.0.0.1:%d" % broker.port, "--spool", os.path.join(work, spool), "--station", "bench"]

    # Taps.
    kx = Stamped(*mqtt("spool-taps"))
    wait_until(lambda: kx.said("connected to"), 30, "kxcard did not connect")
    shares = []
    for tap in range(opts.taps):
        time.sleep(0.3 + random.uniform(0, 0.4))
        uid = "04 %02X %02X 81" % (tap >> 8, tap & 0xFF)
        bed("place", str(tap % 2), "--uid-answer", uid + " 90 00")
        wait_until(lambda: any(c["card_id"] == uid for _, c in kx.cards), 30, "tap %d printed" % tap)
        printed = next(t for t, c in kx.cards if c["card_id"] == uid)
        wait_until(lambda: uid in placed, 30, "tap %d at the subscriber" % tap)
        shares.append(placed[uid] - printed)
        bed("remove", str(tap % 2))
        wait_until(lambda: len(arrivals) == 2 * tap + 2, 30, "removal %d at the subscriber" % tap)
    kx.stop()
    del arrivals[:]

    # The store: the older form's files taken over, then drained.
    spool = os.path.join(work, "spool-store")
    os.makedirs(spool)
    for seq in range(1, opts.events + 1):
        payload = json.dumps({"id": "bench:%d" % seq, "type": "card", "time": "2027-01-04T12:00:00.000+01:00",
                              "reader": "Virtual PCD 00 00", "present": True, "card_id": "04 %02X %02X 81" % (seq >> 8, seq & 0xFF),
                              "atr": "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 03 00 00 00 00 68"}, separators=(",", ":"))
        with open(os.path.join(spool, "%020d.event" % seq), "w") as f:
            f.write("kxcard-event 1 %d %08x\n%s\n" % (len(payload), zlib.crc32(payload.encode()), payload))
    old_disk = disk_bytes(spool)
    broker.stop()
    kx = Stamped(*mqtt("spool-store"))
    wait_until(lambda: kx.said("took over"), 120, "kxcard did not take the older store over")
    time.sleep(1)
    new_disk = disk_bytes(spool)
    took_over_dirty = kx.dirty_kb()
    kx.stop()
    # The drain, by a kxcard started on the waiting events (as after an outage and a restart).
    kx = Stamped(*mqtt("spool-store"))
    wait_until(lambda: kx.said("trying again"), 60, "kxcard did not try the broker")
    waiting_dirty = kx.dirty_kb()
    broker.start()
    wait_until(lambda: kx.said("connected to"), 120, "kxcard did not connect")
    wait_until(lambda: len(arrivals) >= opts.events, 120, "the drain")
    drain = arrivals[-1] - kx.said("connected to")
    time.sleep(2)
    drained_dirty = kx.dirty_kb()
    after_disk = disk_bytes(spool)
    kx.stop()

    # Idle.
    idle = {}
    for name, extra in (("alone", []), ("--mqtt, connected", mqtt("spool-idle"))):
        kx = Stamped(*extra)
        time.sleep(1)
        cpu0, sw0 = kx.cpu()
        time.sleep(opts.idle)
        cpu1, sw1 = kx.cpu()
        idle[name] = (cpu1 - cpu0, (sw1 - sw0) / opts.idle, kx.dirty_kb())
        kx.stop()

    median, p99 = statistics.median(shares) * 1000, percentile(shares, 99) * 1000
    print("## Station: %d taps on 2 readers, %d waiting events, broker on loopback\n" % (opts.taps, opts.events))
    print("| what | target | measured | |\n|---|---|---|---|")
    row("disk per waiting event, %d waiting" % opts.events, "at most 300 B",
        "%.0f B (%.1f MB; a file per event: %.0f B, %.1f MB)" % (new_disk / opts.events, new_disk / 1e6,
                                                                 old_disk / opts.events, old_disk / 1e6),
        new_disk / opts.events <= 300)
    row("drain of %d events once connected" % opts.events, "at most 3 s", "%.2f s" % drain, drain <= 3)
    row("pcscd's notice (kxcard's card line) to the subscriber, median", "at most 3 ms", "%.1f ms" % median, median <= 3)
    row("the same, p99 of %d taps" % opts.taps, "at most 20 ms", "%.1f ms (max %.1f ms)" % (p99, max(shares) * 1000),
        p99 <= 20)
    row("kxcard --mqtt's private dirty memory after the drain", "its idle figure (%d kB)" % idle["--mqtt, connected"][2],
        "%d kB (%d kB with every event waiting, %d kB just after the take-over; disk after: %.0f kB)" %
        (drained_dirty, waiting_dirty, took_over_dirty, after_disk / 1e3),
        drained_dirty <= idle["--mqtt, connected"][2] + 64)
    row("kxcard alone, idle private dirty memory", "under 300 kB", "%d kB" % idle["alone"][2], idle["alone"][2] < 300)
    print("\n| idle, %.0f s | CPU | wake-ups/s | private dirty |\n|---|---|---|---|" % opts.idle)
    for name, (cpu, wakeups, dirty) in idle.items():
        print("| kxcard %s | %.2f s | %.1f | %d kB |" % (name, cpu, wakeups, dirty))
    sub.close()
    broker.stop()
finally:
    subprocess.run([KXBED, "stop"], env=env, capture_output=True)
    subprocess.run(["rm", "-rf", work])
