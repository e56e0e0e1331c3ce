"""kxcard --serve --json on a testbed of 8 readers (run by serve.sh, which sets KXBED and gives the
command that runs kxcard as the arguments).
50 clients during 100 taps (rounds of a card on each reader): every client receives exactly the
lines kxcard prints, in order, as SSE data. Midway a client stops reading: the others keep receiving, and a round's latency does not grow beyond the rounds before it (with
generous slack). Then headless Chromium opens the page: a card's UID shows, and its removal."""
import os
import threading
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from serve_lib import Kxcard, Stream, fail, pump_until  # noqa: E402

KXBED = os.environ["KXBED"]
READERS = 8
TAPS = 100
CLIENTS = 50

kx = Kxcard(sys.argv[1:], "--json", "--max-clients", str(CLIENTS + 2))
lines = []  # what kxcard prints, read by a thread of its own


def read_stdout():
    for line in kx.proc.stdout:
        lines.append(line.decode().rstrip("\n"))


threading.Thread(target=read_stdout, daemon=True).start()


def bed(*args):
    subprocess.run([KXBED, *args], check=True, stdout=subprocess.DEVNULL)


clients = [Stream(kx.port) for _ in range(CLIENTS)]
pump_until(clients, lambda: all(c.head is not None for c in clients), 30, "not every client got its answer")
# Wait until kxcard has found every reader and delivered each one's first look (an empty reader,
# a removal), so the taps' events are all that follows. The clients may have come after some of it.
reference = clients[0]
pump_until(clients, lambda: sum('"card_id":""' in line for line in lines) >= READERS, 30, "not every reader found")
time.sleep(0.5)
startup_removals = reference.cards().count("")

stalled = None
latencies = []
for first in range(0, TAPS, READERS):
    taps = range(first, min(first + READERS, TAPS))
    if first == 4 * READERS:
        stalled = Stream(kx.port, rcvbuf=4096)  # connects and then never reads
    uids = ["04 %02X %02X 81" % (tap >> 8, tap & 0xFF) for tap in taps]
    start = time.monotonic()
    for reader, uid in enumerate(uids):
        bed("place", str(reader), "--uid-answer", uid + " 90 00")
    pump_until(clients, lambda: all(u in reference.cards() for u in uids), 60, "the round's UIDs did not come")
    latencies.append(time.monotonic() - start)
    for reader in range(len(uids)):
        bed("remove", str(reader))
    pump_until(clients, lambda: reference.cards().count("") >= startup_removals + taps[-1] + 1, 60,
               "the round's removals did not come")

# The rounds with the stalled client are not slower than those before it, with generous slack.
before, after = statistics.median(latencies[:4]), statistics.median(latencies[4:])
if after > 2 * before + 2:
    fail("rounds took %.2fs (median) with a stalled client, %.2fs before" % (after, before))

# Each client gets every line kxcard printed from its connection on, up to the last one.
time.sleep(1)
data = list(lines)
pump_until(clients, lambda: all(c.events and c.events[-1][2] == data[-1] for c in clients), 30,
           "not every client got kxcard's last line")
# A removal for each tap, and one for each reader's first look, which finds it empty; those
# come before any card.
removals = [i for i, line in enumerate(data) if '"card_id":""' in line]
first_card = next(i for i, line in enumerate(data) if '"card_id":"0' in line)
# (At least: a card swapped between two looks is reported removed and placed again.)
if len(removals) < TAPS + READERS or sum(i < first_card for i in removals) != READERS:
    fail("%d removals (%d before the first card) for %d taps on %d readers" %
         (len(removals), sum(i < first_card for i in removals), TAPS, READERS))
for i, c in enumerate(clients):
    got = [d for _, _, d in c.events]
    if len(got) > len(data) or got != data[-len(got):]:
        fail("client %d: its %d events are not the last of the %d lines kxcard printed" % (i, len(got), len(data)))
    ids = [n for n, _, _ in c.events]
    if ids != sorted(set(ids)):
        fail("client %d: ids do not increase" % i)
    missing = [t for t in range(TAPS) if "04 %02X %02X 81" % (t >> 8, t & 0xFF) not in c.cards()]
    if missing:
        fail("client %d missed the UIDs of taps %s" % (i, missing))
for c in clients:
    c.close()

# The stalled client was dropped: by now its queue overflowed or its writes waited out the
# server's write timeout (5 s). Once it reads again, what it was sent ends (an end or a reset),
# before the last taps, and what came is a run of kxcard's lines in order.
time.sleep(6)
pump_until([stalled], lambda: stalled.closed, 30, "the stalled client was not dropped")
got = [d for _, _, d in stalled.events]
if not got or not any(data[i:i + len(got)] == got for i in range(len(data))):
    fail("the stalled client's %d events are not a run of kxcard's lines" % len(got))
if "04 00 %02X 81" % (TAPS - 1) in stalled.cards():
    fail("the stalled client got the last tap's UID: it was not dropped while it did not read")
print("stalled client: %d events before it was dropped, of %d bytes sent to each client" %
      (len(got), reference.received))
stalled.close()

# A real browser: the page shows a card's UID and its removal.
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"]:
    options.add_argument(arg)
browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    browser.get("http://localhost:%d/" % kx.port)
    wait = WebDriverWait(browser, 20)
    wait.until(lambda b: b.find_element("id", "state").text == "connected")
    bed("place", "0", "--uid-answer", "04 B2 C3 D4 90 00")
    wait.until(lambda b: b.find_element("id", "uid").text == "04 B2 C3 D4")
    bed("remove", "0")
    wait.until(lambda b: b.find_element("id", "uid").text == "(card removed)")
    if "Card ID: 04 B2 C3 D4" not in browser.find_element("id", "log").text:
        fail("the page's log lacks the card's line")
finally:
    browser.quit()

rc = kx.stop()
if rc != 0:
    fail("kxcard --serve ended with %d after SIGTERM" % rc)
print("kxcard --serve on the testbed: %d clients, %d taps, a stalled client; Chromium shows the UID" % (CLIENTS, TAPS))
