"""Shared by the --serve tests: kxcard as a process serving on a free port, and small HTTP clients
that speak to it over plain sockets, so that every header and byte on the wire is seen."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


class Kxcard:
    """kxcard --serve 127.0.0.1:PORT ARGS... (PORT 0: a free one), with the URL it announces on stderr."""

    def __init__(self, command, *args, env=None, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                 stdout=subprocess.PIPE, port=0):
        # SIGINT as a terminal gives it, also when the test runs as a background job (SIG_IGN).
        self.proc = subprocess.Popen(list(command) + ["--serve", "127.0.0.1:%d" % port, *args], stdout=stdout,
                                     stderr=subprocess.PIPE, env=env, preexec_fn=preexec_fn)
        self.stderr = b""
        deadline = time.monotonic() + 60  # Wine starts slowly on a loaded machine
        while b"serving card identifiers at" not in self.stderr:
            line = self.proc.stderr.readline()
            if not line or time.monotonic() > deadline:
                fail("kxcard announced no URL: " + self.stderr.decode(errors="replace"))
            self.stderr += line
        match = re.search(rb"at http://127\.0\.0\.1:(\d+)/", self.stderr)
        self.port = int(match.group(1))
        # The rest of stderr, read so that kxcard never waits on it; shown if it ends badly.
        self.stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self.stderr_reader.start()

    def _read_stderr(self):
        for line in self.proc.stderr:
            self.stderr += line

    def stop(self, sig=signal.SIGTERM, timeout=30):
        self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("kxcard did not end within %ds of signal %d" % (timeout, sig))
        self.stderr_reader.join(timeout)
        if rc > 0:  # a sanitizer's report, say (a runner killed by the signal gives rc < 0)
            print("--- kxcard's errors:\n" + self.stderr.decode(errors="replace"), file=sys.stderr)
        return rc


def request(port, path="/", method="GET", headers=None, timeout=10):
    """One request on a connection of its own: (status, headers in lower case, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        fields = {"Host": "127.0.0.1:%d" % port, "Connection": "close", **(headers or {})}
        s.sendall(("%s %s HTTP/1.1\r\n%s\r\n" % (method, path, "".join("%s: %s\r\n" % kv for kv in fields.items()))).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    return status, {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}, body


class Stream:
    """A client of /events that parses the stream into (id, event, data) tuples as they come."""

    def __init__(self, port, headers=None, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(30)
        self.sock.connect(("127.0.0.1", port))
        fields = {"Host": "localhost:%d" % port, "Accept": "text/event-stream", **(headers or {})}
        self.sock.sendall(("GET /events HTTP/1.1\r\n%s\r\n" % "".join("%s: %s\r\n" % kv for kv in fields.items())).encode())
        self.buffer = b""
        self.head = None
        self.events = []
        self.closed = False
        self.received = 0  # bytes, head and chunk framing included

    def fileno(self):
        return self.sock.fileno()

    def pump(self):
        """Reads what is there (the socket polled readable); parses whole events. An end or a reset
        of the connection sets closed."""
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed = True
        self.received += len(chunk)
        self.buffer += chunk
        if self.head is None and b"\r\n\r\n" in self.buffer:
            self.head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        if self.head is None:
            return
        # Chunked transfer coding: "SIZE\r\nDATA\r\n"; the SSE text is the chunks' data.
        while True:
            size_end = self.buffer.find(b"\r\n")
            if size_end < 0:
                return
            size = int(self.buffer[:size_end], 16)
            if len(self.buffer) < size_end + 2 + size + 2:
                return
            self.text = getattr(self, "text", b"") + self.buffer[size_end + 2:size_end + 2 + size]
            self.buffer = self.buffer[size_end + 2 + size + 2:]
            if size == 0:
                self.closed = True
            while b"\n\n" in self.text:
                block, _, self.text = self.text.partition(b"\n\n")
                fields = dict(line.split(": ", 1) for line in block.decode().split("\n") if ": " in line and not line.startswith(":"))
                if "event" in fields:
                    self.events.append((int(fields["id"]) if "id" in fields else None, fields["event"], fields["data"]))

    def cards(self):
        return [re.search(r'"card_id":"([^"]*)"', data).group(1) for _, kind, data in self.events if kind == "card"]

    def of(self, kind):
        """The data of every event of KIND, parsed."""
        return [json.loads(data) for _, k, data in self.events if k == kind]

    def close(self):
        self.sock.close()


def pump_until(streams, done, timeout, what):
    """Reads every stream until done() is true; fails with WHAT after TIMEOUT seconds."""
    import select
    deadline = time.monotonic() + timeout
    while not done():
        left = deadline - time.monotonic()
        if left <= 0:
            fail(what + " within %ds" % timeout)
        ready, _, _ = select.select([s for s in streams if not s.closed], [], [], min(left, 0.5))
        for s in ready:
            s.pump()
