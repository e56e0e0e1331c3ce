#!/usr/bin/python3
"""The station's cost, by hand as root (the testbed's pcscd needs a mount namespace), from a
linux build: bench/station.py [--build build/linux] [--taps 30] [--idle 60]

taps: testbed with 2 readers, a private Mosquitto broker on loopback and a subscriber; a card is
placed (alternating readers, a new UID each time) after a quiet second and a random 0-400 ms,
and the arrival of kxcard's own card line and of the subscriber's card message are taken from
the moment the placement returned; their difference is what the station adds.
idle: the same testbed without a card, kxcard alone and kxcard --mqtt connected to the broker,
each given 1 s and then measured for the window: CPU seconds of all its threads (/proc/PID/stat)
and wake-ups per second (voluntary context switches of every thread)."""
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

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "cli"))
from mqtt_lib import Broker, Subscriber, wait_until  # noqa: E402

args = argparse.ArgumentParser(description=__doc__.split("\n")[0])
args.add_argument("--build", default=os.path.join(root, "build", "linux"))
args.add_argument("--taps", type=int, default=30)
args.add_argument("--idle", type=float, default=60)
opts = args.parse_args()
KXCARD = os.path.join(opts.build, "cli", "kxcard")
KXBED = os.path.join(root, "testbed", "kxbed")
work = tempfile.mkdtemp(prefix="kx-station-bench.")
env = dict(os.environ, KXBED_STATE=os.path.join(work, "bed"), KXBED_TOOLS=os.path.join(opts.build, "testbed"))


def bed(*a):
    return subprocess.run([KXBED, *a], check=True, env=env, capture_output=True, text=True).stdout


bed("start", "2", "--owner", str(os.getpid()))
key, _, value = bed("env").strip().partition("=")
env[key] = value


class Stamped:
    """kxcard --json ARGS, each card line stamped on arrival."""

    def __init__(self, *extra):
        self.proc = subprocess.Popen([KXCARD, "--json", *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.cards, self.err = [], []
        threading.Thread(target=self._out, daemon=True).start()
        threading.Thread(target=lambda: [self.err.append(l.decode()) for l in self.proc.stderr], daemon=True).start()

    def _out(self):
        for line in self.proc.stdout:
            if b'"card_id"' in line:
                self.cards.append((time.monotonic(), json.loads(line)))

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

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


def report(name, values):
    print("| %s | %.0f ms | %.0f ms |" % (name, statistics.median(values) * 1000, max(values) * 1000))


try:
    broker = Broker(work)
    sub = Subscriber(broker.port)
    arrivals = {}
    sub.client.on_message = lambda c, u, m: arrivals.setdefault(json.loads(m.payload).get("card_id"), time.monotonic()) \
        if m.topic.endswith("/card") else None
    mqtt = ["--mqtt", "mqtt://127.0.0.1:%d" % broker.port, "--spool", os.path.join(work, "spool"), "--station", "bench"]
    kx = Stamped(*mqtt)
    wait_until(lambda: any("connected to" in l for l in kx.err), 30, "kxcard did not connect")
    line_delay, sub_delay, added = [], [], []
    for tap in range(opts.taps):
        time.sleep(1 + random.uniform(0, 0.4))
        uid = "04 %02X %02X 81" % (tap >> 8, tap & 0xFF)
        start = time.monotonic()
        bed("place", str(tap % 2), "--uid-answer", uid + " 90 00")
        wait_until(lambda: uid in arrivals and any(c["card_id"] == uid for _, c in kx.cards), 30, "tap %d" % tap)
        printed = next(t for t, c in kx.cards if c["card_id"] == uid)
        line_delay.append(printed - start)
        sub_delay.append(arrivals[uid] - start)
        added.append(arrivals[uid] - printed)
        bed("remove", str(tap % 2))
    kx.stop()
    print("## Station: %d taps, 2 readers, broker on loopback\n" % opts.taps)
    print("| from the placement to | median | max |\n|---|---|---|")
    report("kxcard's own card line", line_delay)
    report("the subscriber's card message", sub_delay)
    report("(the line to the message: the station's share)", added)

    print("\n## Idle, 2 readers, no card, %.0f s each\n" % opts.idle)
    print("| kxcard | CPU | of one core | wake-ups/s |\n|---|---|---|---|")
    for name, extra in (("alone", []), ("--mqtt, connected", mqtt)):
        kx = Stamped(*extra)
        time.sleep(1)
        cpu0, sw0 = kx.cpu()
        time.sleep(opts.idle)
        cpu1, sw1 = kx.cpu()
        kx.stop()
        print("| %s | %.2f s | %.3f %% | %.1f |" % (name, cpu1 - cpu0, 100 * (cpu1 - cpu0) / opts.idle,
                                                  (sw1 - sw0) / opts.idle))
    sub.close()
    broker.stop()
finally:
    subprocess.run([KXBED, "stop"], env=env, capture_output=True)
    subprocess.run(["rm", "-rf", work])
