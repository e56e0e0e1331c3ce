"""kxcard --serve on the fake resource manager, whose world (KX_FAKE_WORLD) holds two readers, a
card (04 A1 6A 81) on the first, a card whose UID read fails on the second. A client that comes
early gets the card and the card error live; one that connects after both gets the state of both
readers first, with the card on the first and the same card error on the second. Every event
has its type.
GET /state gives the same state, under the same Host and Origin rules.
Then what the server refuses and what it never sends: a foreign Host (421), other methods (405),
other paths (404), CORS headers only for --allow-origin; a second kxcard on the same port;
more clients than --max-clients (a stream that asks to come back); a thousand connections that leave no descriptor behind. Last,
the two Unix habits: SIGINT ignored at start stays ignored, and a closed pipe ends kxcard
quietly as SIGPIPE does.
Usage: serve_fake.py KXCARD [RUNNER...]   (RUNNER: the build's emulator, Wine or qemu-user; for
kxcard.exe only the stream, Host, CORS, the port and the client limit are checked)"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_lib import Kxcard, Stream, fail, pump_until, request  # noqa: E402

command = sys.argv[2:] + [sys.argv[1]]
windows = sys.argv[1].endswith(".exe")
os.environ["KX_FAKE_WORLD"] = ("reader Reader 0; reader Reader 1; card Reader 0: 3B 8F 80 01; "
                               "answer Reader 0: FF CA 00 00 00 -> 04 A1 6A 81 90 00; card Reader 1: 3B 00; "
                               "fail Reader 1: FF CA 00 00 00 -> 0x80100016")
ORIGIN = "http://localhost:3000"

kx = Kxcard(command, "--json", "--allow-origin", ORIGIN, "--max-clients", "3")
port = kx.port

# The early client sees the second reader's card error live, once the library gave the card up.
early = Stream(port)
pump_until([early], lambda: any(not e["retrying"] for e in early.of("card_error")), 30, "no card error given up")
error = early.of("card_error")[-1]
reason = {k: v for k, v in error.items() if k in ("reason", "sw", "result", "retrying")}
if (error["reader"], error["atr"]) != ("Reader 1", "3B 00") or \
        reason not in ({"reason": "read_failed", "result": "0x80100016", "retrying": False},
                       {"reason": "unknown", "retrying": False}):
    fail("the card error: %s" % error)
for kind in ("log", "card", "card_error", "reader"):
    if any(e["type"] != kind for e in early.of(kind)):
        fail("an event of %s with another type: %s" % (kind, early.of(kind)))
early.close()

# Then a new client's first event is the state of both readers, which holds the card and the same
# card error; it carries no id.
expected = [("Reader 0", True, "04 A1 6A 81", None), ("Reader 1", True, "", reason)]
deadline = time.monotonic() + 30
while True:
    stream = Stream(port)
    pump_until([stream], lambda: stream.events, 30, "no first event")
    if stream.events[0][:2] != (None, "state"):
        fail("the first event was %s" % (stream.events[0],))
    state = [(r["reader"], r["present"], r["card_id"], r.get("error")) for r in stream.of("state")[0]["readers"]]
    if state == expected:
        break
    if time.monotonic() > deadline:
        fail("the state never held the card and the card error: %s" % state)
    stream.close()
    time.sleep(0.2)
if b"content-type: text/event-stream" not in stream.head.lower():
    fail("/events head: %r" % stream.head)
if b"access-control-allow-origin" in stream.head.lower():
    fail("CORS header without an Origin: %r" % stream.head)

# GET /state: the state event's object as one JSON document, under the rules of /events: a
# foreign Host is misdirected, a foreign page forbidden, an allowed one gets its CORS header, and
# HEAD gets the head alone.
import json  # noqa: E402
status, headers, body = request(port, "/state")
if status != 200 or headers.get("content-type") != "application/json" or headers.get("cache-control") != "no-store" or \
        json.loads(body) != stream.of("state")[0] or int(headers.get("content-length", -1)) != len(body):
    fail("GET /state: %d %s %r" % (status, headers, body))
for method, fields, expected, cors in [("GET", {"Host": "evil.example:%d" % port}, 421, None),
                                       ("GET", {"Origin": "http://evil.example"}, 403, None),
                                       ("GET", {"Origin": ORIGIN}, 200, ORIGIN),
                                       ("HEAD", {}, 200, None), ("HEAD", {"Origin": "http://evil.example"}, 403, None),
                                       ("HEAD", {"Host": "evil.example:%d" % port}, 421, None)]:
    status, headers, got = request(port, "/state", method, fields)
    if status != expected or headers.get("access-control-allow-origin") != cors:
        fail("%s /state with %s: %d %s" % (method, fields, status, headers))
    if method == "HEAD" and got:
        fail("%s /state with %s: a body of %r" % (method, fields, got))
    if status == 200 and method == "GET" and json.loads(got) != json.loads(body):
        fail("GET /state from an allowed page: %r" % got)

# DNS rebinding: a name that resolves here is still refused; our own names pass.
for host, expected in [("evil.example:%d" % port, 421), ("localhost.evil.example:%d" % port, 421),
                       ("127.0.0.1:%d" % (port + 1), 421), ("localhost", 421), ("", 421),
                       ("LOCALHOST:%d" % port, 200), ("[::1]:%d" % port, 200)]:
    status, _, body = request(port, "/", headers={"Host": host})
    if status != expected:
        fail("Host '%s': %d, not %d" % (host, status, expected))
    if b"evil" in body:
        fail("the Host was echoed: %r" % body)

# CORS: exactly the allowed origin, never another or '*'.
for origin, allowed in [(ORIGIN, ORIGIN), ("http://localhost:3001", None), ("http://evil.example", None), ("null", None)]:
    status, headers, _ = request(port, "/", headers={"Origin": origin})
    if headers.get("access-control-allow-origin") != allowed:
        fail("Origin %s: Access-Control-Allow-Origin %s" % (origin, headers.get("access-control-allow-origin")))

# The page, other paths and methods. Nothing the client sent comes back.
status, headers, body = request(port, "/")
if status != 200 or not headers.get("content-type", "").startswith("text/html") or b"EventSource" not in body:
    fail("GET /: %d %s" % (status, headers))
if b"http://" in body or b"https://" in body:
    fail("the page names an outside asset")
for method, path, expected in [("GET", "/nope<script>", 404), ("POST", "/events", 405), ("PUT", "/", 405),
                               ("OPTIONS", "/events", 405), ("DELETE", "/nope", 405), ("HEAD", "/", 200)]:
    status, headers, body = request(port, path, method)
    if status != expected:
        fail("%s %s: %d, not %d" % (method, path, status, expected))
    if b"script" in body:
        fail("the path was echoed: %r" % body)

# A HEAD answer is the head alone, whatever the answer: served, refused or malformed.
for path, headers, expected in [("/", {}, 200), ("/nope", {}, 404), ("/events", {"Origin": "http://evil.example"}, 403),
                                ("/", {"Host": "evil.example:%d" % port}, 421), ("/", {"X-Big": "x" * 17000}, 431),
                                ("/", {"Folded": "a\r\n b"}, 400)]:
    status, answer, body = request(port, path, "HEAD", headers)
    if (status, body) != (expected, b"") or "content-length" not in answer:
        fail("HEAD %s %s: %d %s %r, not %d without a body" % (path, list(headers), status, answer, body[:80], expected))

# The port is this kxcard's alone: a second one cannot listen on it.
second = subprocess.run(command + ["--serve", "127.0.0.1:%d" % port], stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE, timeout=60)
if second.returncode != 1 or b"cannot listen" not in second.stderr:
    fail("a second kxcard on the same port: %d, %s" % (second.returncode, second.stderr.decode(errors="replace")))

# --max-clients 3: a fourth stream while three are open gets a 200 stream that asks the browser to
# come back later and says why, then its end (a browser gives up for good on any other status);
# once one of the three left, a new client takes its place.
more = [Stream(port), Stream(port)]
pump_until(more, lambda: all(s.of("state") for s in more), 30, "no state on the second and third stream")
status, headers, body = request(port, "/events")
if status != 200 or headers.get("content-type") != "text/event-stream" or b"retry: " not in body or \
        b": too many clients" not in body or b"event:" in body:
    fail("a fourth client got %d %s %r" % (status, headers, body))
more[0].close()
deadline = time.monotonic() + 10
while True:
    fourth = Stream(port)
    pump_until([fourth], lambda: fourth.of("state") or fourth.closed, 30, "no answer to a fourth client")
    if fourth.of("state") or time.monotonic() > deadline:
        break
    fourth.close()
    time.sleep(0.2)
pump_until([fourth], lambda: fourth.of("state"), 30, "no state once a client left")
for s in [stream, more[1], fourth]:
    s.close()

if windows:
    kx.stop()
    print("kxcard.exe --serve: the card's identifier streamed; Host, CORS, methods and client limit checked")
    sys.exit(0)


def fds():
    return len(os.listdir("/proc/%d/fd" % kx.proc.pid))


# A thousand connections, some of which leave mid-request, leave no descriptor behind.
time.sleep(1)
before = fds()
import socket  # noqa: E402
for i in range(1000):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        if i % 2:
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost:%d\r\nConnection: close\r\n\r\n" % port)
            while s.recv(65536):
                pass
        else:
            s.sendall(b"GET /events HTTP/1.1\r\nHo")
deadline = time.monotonic() + 30  # a request cut short is dropped at the server's read timeout
while fds() > before and time.monotonic() < deadline:
    time.sleep(0.5)
if fds() > before:
    fail("%d descriptors after 1000 connections, %d before" % (fds(), before))
rc = kx.stop(signal.SIGINT)
if rc != 0:
    fail("kxcard --serve ended with %d after SIGINT" % rc)

# Started with SIGINT ignored (a script's background job), kxcard keeps it ignored.
kx = Kxcard(command, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
kx.proc.send_signal(signal.SIGINT)
time.sleep(1)
if kx.proc.poll() is not None:
    fail("kxcard started with SIGINT ignored ended on SIGINT")
rc = kx.stop(signal.SIGTERM)
if rc != 0:
    fail("kxcard ended with %d after SIGTERM" % rc)

# kxcard | head -1: the reader of its output has gone (here before the first line); kxcard ends
# as SIGPIPE ends a tool, without a word.
read_end, write_end = os.pipe()
os.close(read_end)
pipe = subprocess.run(command + ["--timeout", "20"], stdout=write_end, stderr=subprocess.PIPE)
os.close(write_end)
if pipe.returncode != -signal.SIGPIPE:
    fail("a closed pipe ended kxcard with %d, not SIGPIPE" % pipe.returncode)
if pipe.stderr:
    fail("a closed pipe made kxcard say: %s" % pipe.stderr.decode(errors="replace"))
print("kxcard --serve on the fake: stream, Host, CORS, methods, client limit, descriptors, SIGINT, pipe")
