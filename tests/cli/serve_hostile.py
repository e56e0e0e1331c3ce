"""kxcard --serve on the fake resource manager against hostile local clients, one kxcard per scene:
slowloris (60 sockets sending a header byte every 0.5 s), 1000 idle sockets, a 50 MB header
flood, foreign-origin streams trying to take every place, two Host headers, HTTP/1.0. In each,
while the attack goes on, a normal GET / is answered within 1 s and a normal stream gets the card;
kxcard's memory stays bounded; and SIGTERM (kxcard.exe: Ctrl+C) ends kxcard at once (STOP_BOUND). Last, no 503 ever, when every
place is taken or while kxcard stops.
Usage: serve_hostile.py KXCARD [RUNNER...]   (RUNNER: the build's Wine runner for kxcard.exe; there
the memory is not measured, and the bound on the end allows for Wine's own exit)"""
import fcntl
import os
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_lib import Kxcard, Stream, fail, pump_until, request  # noqa: E402

os.environ["KX_FAKE_WORLD"] = "reader Reader 0; card Reader 0: 3B 8F 80 01; answer Reader 0: FF CA 00 00 00 -> 04 A1 6A 81 90 00"
ORIGIN = "http://localhost:3000"
UID = "04 A1 6A 81"
COMMAND = sys.argv[2:] + [sys.argv[1]]
WINDOWS = len(sys.argv) > 2
# kxcard itself ends at once whatever its clients do; the bound leaves room for the library's own
# stop, which may wait up to 1 s for its monitor on a loaded machine under a sanitizer, and under
# Wine for Wine's own exit, which has taken more than 5 s on a loaded machine.
STOP_BOUND = 12 if WINDOWS else 1.5
# What tells kxcard to stop. Wine ends a Windows program on SIGTERM outright, as TerminateProcess
# would, so its own end never runs, and Wine's server may keep the dead program's sockets open
# long after; Wine makes SIGINT the console's Ctrl+C, which kxcard.exe ends on, closing its
# sockets first.
STOP_SIGNAL = signal.SIGINT if WINDOWS else signal.SIGTERM
MAX_CLIENTS = 8
RSS_GROWTH_KB = 32 * 1024  # far below what a 50 MB head or a thousand buffers would take
# 1000 idle sockets, on both sides of the loopback, in one process.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192) if hard != resource.RLIM_INFINITY else 8192, hard))


def has_card(stream):
    """The card came: in the state a new client gets first, or as a card event after it."""
    held = [r["card_id"] for state in stream.of("state") for r in state["readers"]]
    return UID in held or UID in stream.cards()


def rss_kb(pid):
    if WINDOWS:
        return 0  # the runner's, not kxcard.exe's
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def head(port, text, timeout=10):
    """Sends TEXT on a connection of its own; returns all it got back, to the server's close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(text.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


class Attack(threading.Thread):
    """Runs STEP(stop) on a thread of its own until the scene ends it."""

    def __init__(self, step):
        super().__init__(daemon=True)
        self.step = step
        self.stop = threading.Event()
        self.start()

    def run(self):
        self.step(self.stop)

    def end(self):
        self.stop.set()
        self.join(10)


def slowloris(port):
    def run(stop):
        socks = []
        while not stop.is_set():
            socks = [s for s in socks if s.fileno() >= 0]
            while len(socks) < 60:  # as an attacker would, it opens again what the server closed
                try:
                    s = socket.create_connection(("127.0.0.1", port))
                    s.sendall(b"GET / HTTP/1.1\r\nHost: localhost:%d\r\n" % port)
                except OSError:
                    break  # kxcard has ended
                socks.append(s)
            for s in socks:
                try:
                    s.send(b"X")
                except OSError:
                    s.close()
            stop.wait(0.5)
        for s in socks:
            s.close()
    return Attack(run)


def holding(socks):
    """An attack whose work is done: it holds SOCKS open until the scene ends."""
    def run(stop):
        stop.wait()
        for s in socks:
            s.close()
    return Attack(run)


def idle(port):
    return holding([socket.create_connection(("127.0.0.1", port)) for _ in range(1000)])


def flood(port):
    answer = []

    def run(stop):
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.settimeout(10)
            line = b"X-Flood: " + b"a" * 1000 + b"\r\n"
            try:
                s.sendall(b"GET / HTTP/1.1\r\nHost: localhost:%d\r\n" % port)
                for _ in range(50 * 1000):
                    s.sendall(line)
            except OSError:
                pass  # the server said 431 and closed
            try:
                answer.append(s.recv(65536))
            except OSError:
                answer.append(b"(reset)")
        stop.wait()
    attack = Attack(run)
    attack.answer = lambda: answer[0] if answer else b"(none yet)"
    return attack


def foreign(port):
    streams = [Stream(port, headers={"Origin": "http://evil.example"}) for _ in range(MAX_CLIENTS * 2)]
    pump_until(streams, lambda: all(s.closed for s in streams), 10, "foreign-origin streams were not closed")
    for s in streams:
        if b" 403 " not in s.head.split(b"\r\n")[0]:
            fail("a foreign-origin stream got %r" % s.head)
    return holding(streams)


def two_hosts(port):
    for hosts in [("localhost:%d" % port, "evil.example"), ("evil.example", "localhost:%d" % port),
                  ("localhost:%d" % port, "localhost:%d" % port)]:
        answer = head(port, "GET /events HTTP/1.1\r\n%s\r\n" % "".join("Host: %s\r\n" % h for h in hosts))
        if not answer.startswith(b"HTTP/1.1 400 "):
            fail("two Host headers %s: %r" % (hosts, answer[:80]))
    return holding([])


def http10(port):
    # A stream to an HTTP/1.0 client is the bare event text up to the close, never chunked.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /events HTTP/1.0\r\nHost: localhost:%d\r\n\r\n" % port)
        data = b""
        while b'"card_id":"04 A1 6A 81"' not in data:
            chunk = s.recv(65536)
            if not chunk:
                fail("HTTP/1.0 stream ended early: %r" % data)
            data += chunk
    answer, _, body = data.partition(b"\r\n\r\n")
    if not answer.startswith(b"HTTP/1.1 200 ") or b"chunked" in answer.lower() or not body.startswith(b"retry: "):
        fail("HTTP/1.0 stream: %r" % data[:300])
    page = head(port, "GET / HTTP/1.0\r\nHost: localhost:%d\r\n\r\n" % port)
    if not page.startswith(b"HTTP/1.1 200 ") or b"content-length:" not in page.lower() or b"chunked" in page.lower():
        fail("HTTP/1.0 page: %r" % page[:300])
    return holding([])


def normal_client(port, what):
    start = time.monotonic()
    status, _, body = request(port, "/", timeout=5)
    took = time.monotonic() - start
    if status != 200 or b"EventSource" not in body or took > 1:
        fail("%s: GET / got %d after %.2fs" % (what, status, took))
    stream = Stream(port, headers={"Origin": ORIGIN})
    pump_until([stream], lambda: has_card(stream), 5, "%s: the allowed page's stream got no card" % what)
    stream.close()
    return took


def kxcard():
    return Kxcard(COMMAND, "--json", "--allow-origin", ORIGIN, "--max-clients", str(MAX_CLIENTS),
                  stdout=subprocess.DEVNULL)


def stop_within(kx, seconds, what):
    start = time.monotonic()
    kx.stop(STOP_SIGNAL)
    took = time.monotonic() - start
    if took > seconds:
        fail("%s: %s ended kxcard after %.2fs" % (what, STOP_SIGNAL.name, took))
    return took


for name, attack in [("slowloris", slowloris), ("1000 idle sockets", idle), ("a 50 MB header flood", flood),
                     ("foreign-origin streams", foreign), ("two Host headers", two_hosts), ("HTTP/1.0", http10)]:
    kx = kxcard()
    normal_client(kx.port, name + " (before)")
    before = rss_kb(kx.proc.pid)
    running = attack(kx.port)
    time.sleep(3)  # the attack in full swing
    slowest = max(normal_client(kx.port, name) for _ in range(3))
    if rss_kb(kx.proc.pid) > before + RSS_GROWTH_KB:
        fail("%s: kxcard grew from %d kB to %d kB" % (name, before, rss_kb(kx.proc.pid)))
    if attack is flood and not running.answer().startswith(b"HTTP/1.1 431 "):
        fail("the header flood got %r" % running.answer()[:80])
    grown = "not measured" if WINDOWS else "grew %d kB" % (rss_kb(kx.proc.pid) - before)
    took = stop_within(kx, STOP_BOUND, name)
    running.end()
    print("%s: GET / in %.3f s at most, memory %s, %s ended kxcard in %.2f s" % (name, slowest, grown, STOP_SIGNAL.name,
                                                                             took))

# Every place taken, then kxcard stopping: a client is never told 503 (a browser's EventSource would
# give up for good). When full it gets a 200 stream that asks it to come back; while kxcard stops,
# its connection is refused or closed, which EventSource retries.
kx = kxcard()
streams = [Stream(kx.port) for _ in range(MAX_CLIENTS)]
pump_until(streams, lambda: all(has_card(s) for s in streams), 10, "the streams got no card")
statuses = []


def hammer(stop):
    while not stop.is_set():
        for path in ["/events", "/"]:
            try:
                statuses.append(request(kx.port, path, timeout=5)[0])
            except (OSError, IndexError, ValueError):
                statuses.append("no answer")


running = Attack(hammer)
time.sleep(1)
stop_within(kx, STOP_BOUND, "every place taken")
time.sleep(0.5)
running.end()
pump_until(streams, lambda: all(s.closed for s in streams), 5, "the streams did not end with kxcard")
answered = [s for s in statuses if s != "no answer"]
if set(answered) != {200} or len(answered) < 4:
    fail("answers when full and while stopping: %s" % sorted(set(map(str, statuses))))
print("no 503: %d answers, all 200, while full and while stopping" % len(answered))

# An output nobody reads: a 4 KiB pipe that 200 readers' lines fill. Told to stop, kxcard still
# closes its streams at once; its end waits for the output only after that, and once the pipe is
# read it ends.
F_SETPIPE_SZ = 1031
read_end, write_end = os.pipe()
fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
stalled = Kxcard(COMMAND, "--json", "--max-clients", str(MAX_CLIENTS), stdout=write_end,
                 env=dict(os.environ, KX_FAKE_WORLD="; ".join("reader Reader %d" % i for i in range(200))))
os.close(write_end)
streams = [Stream(stalled.port) for _ in range(3)]
pump_until(streams, lambda: all(s.events for s in streams), 30, "the streams of the stalled kxcard got nothing")
start = time.monotonic()
stalled.proc.send_signal(STOP_SIGNAL)
pump_until(streams, lambda: all(s.closed for s in streams), STOP_BOUND,
           "the streams did not end with kxcard while its output took nothing")
closed = time.monotonic() - start
threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(read_end, 65536), b"")], daemon=True).start()
stalled.stop(STOP_SIGNAL)
print("output nobody reads: the streams ended %.2f s after %s" % (closed, STOP_SIGNAL.name))
