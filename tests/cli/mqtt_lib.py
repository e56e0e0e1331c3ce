"""Shared by the station tests: a private Mosquitto broker on a free loopback port with a
configuration of its own (never the system's service), a subscriber that keeps its session across
the broker's restarts, and kxcard --mqtt as a process whose output is read as it comes."""
import json
import os
import signal
import sqlite3
import socket
import subprocess
import sys
import threading
import time

import paho.mqtt.client as mqtt


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            fail(what + " within %ds" % timeout)
        time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto on 127.0.0.1:PORT, keeping its sessions in WORK across stop() and start().
    EXTRA: more lines of the listener's configuration (TLS, passwords)."""

    def __init__(self, work, extra="", anonymous=True):
        self.port = free_port()
        self.dir = os.path.join(work, "broker-%d" % self.port)
        os.makedirs(self.dir)
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        lines = ["per_listener_settings false", "persistence true", "persistence_location %s/" % self.dir,
                 "log_dest file %s/log" % self.dir, "log_type all",
                 "allow_anonymous %s" % ("true" if anonymous else "false"),
                 "listener %d 127.0.0.1" % self.port, extra]
        if os.geteuid() == 0:
            lines.insert(0, "user root")  # else it drops to a user that cannot write here
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                if self.proc.poll() is not None:
                    fail("mosquitto ended: %s" % self.log())
                return False
        wait_until(listening, 20, "mosquitto did not listen")

    def stop(self):
        self.proc.terminate()  # it saves its sessions
        self.proc.wait(20)

    def log(self):
        try:
            with open(os.path.join(self.dir, "log")) as f:
                return f.read()[-4000:]
        except OSError:
            return ""


class Subscriber:
    """Every message under TOPIC, QoS 1, in a session the broker keeps while it is away."""

    def __init__(self, port, topic="#", client_id="kxtest-sub", tls=None, auth=None):
        self.messages = []  # (topic, payload text, retained)
        self.redelivered = []  # what the broker sent this subscriber again (a session restored)
        self.client = mqtt.Client(client_id=client_id, clean_session=False)
        if tls:
            self.client.tls_set(**tls)
        if auth:
            self.client.username_pw_set(*auth)
        self.client.on_connect = lambda c, userdata, flags, rc: rc == 0 and c.subscribe(topic, qos=1)
        self.client.on_message = lambda c, userdata, m: (self.redelivered if m.dup else self.messages).append(
            (m.topic, m.payload.decode(), bool(m.retain)))
        self.client.reconnect_delay_set(min_delay=1, max_delay=2)
        self.client.connect_async("127.0.0.1", port)
        self.client.loop_start()

    def on(self, topic_end):
        return [json.loads(p) for t, p, _ in list(self.messages) if t.endswith(topic_end)]

    def cards(self):
        return self.on("/card")

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


class Kxcard:
    """kxcard --json ARGS..., its lines read by threads of their own."""

    def __init__(self, command, *args, env=None):
        self.proc = subprocess.Popen(list(command) + ["--json", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.out, self.err = [], []
        for stream, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._read, args=(stream, lines), daemon=True).start()

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.append(line.decode(errors="replace").rstrip("\n"))

    def cards(self):
        """The card objects kxcard printed."""
        return [json.loads(line) for line in list(self.out) if '"card_id"' in line]

    def said(self, text):
        return any(text in line for line in list(self.err))

    def wait_said(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while not self.said(text):
            if time.monotonic() > deadline:
                fail("kxcard did not say '%s' within %ds (it said: %s)" % (text, timeout, self.err))
            time.sleep(0.05)

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("kxcard did not end within 30 s of signal %d" % sig)
        time.sleep(0.1)
        return rc


def run_to_end(command, *args, env=None, timeout=30):
    """kxcard ARGS... to its end: (exit status, stderr)."""
    done = subprocess.run(list(command) + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                          timeout=timeout)
    return done.returncode, done.stderr.decode(errors="replace")


STATION_KEYS = ("id", "age_ms", "replayed", "stale")


def without_id(card):
    """The card object as kxcard printed it: without the station's keys."""
    return {k: v for k, v in card.items() if k not in STATION_KEYS}


def check_ids(cards, station):
    """Each card message's id: STATION:STORE:SEQ, STORE 16 hex digits (or STATION:STORE:unstored-MS-N
    for one the disk refused); returns (STORE, SEQ) of those stored, in arrival order."""
    seqs = []
    for card in cards:
        name, store, seq = (card.get("id", "").rsplit(":", 2) + ["", ""])[:3]
        unstored = seq.split("-")
        if len(unstored) == 3 and unstored[0] == "unstored" and unstored[1].isdigit() and unstored[2].isdigit():
            seq = None
        if name != station or len(store) != 16 or not (seq is None or seq.isdigit()) or \
                not isinstance(card.get("age_ms"), int) or card.get("stale") not in (True, False):
            fail("card message %r has no id %s:STORE:SEQ, or no age_ms and stale" % (card, station))
        if seq is not None:
            seqs.append((store, int(seq)))
    return seqs


def spooled(spool):
    """The ids of the events waiting in the spool's database, oldest first (none before kxcard
    made it: the file comes a moment before its table)."""
    path = os.path.join(spool, "events.sqlite")
    if not os.path.exists(path):
        return []
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
    try:
        if not db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'events'").fetchone():
            return []
        return [row[0] for row in db.execute("SELECT id FROM events ORDER BY seq")]
    finally:
        db.close()
