"""kxcard --serve --json on a testbed of 2 readers (run by serve.sh, which sets KXBED and gives
the command that runs kxcard as the arguments).
A new client's first event is the state of every reader. 50 clients during 100 taps (a card on
each reader in turn): every client receives exactly the lines kxcard prints, in order, as SSE
data, each card event naming the reader it happened on. Midway a client stops reading: the
others keep receiving, and a round's latency does not grow beyond the rounds before it (with
generous slack). Then headless Chromium on a kiosk-sized window: a card on the first reader shows
on its tile, shows again (swapped meanwhile) after kxcard restarted without the page reloading,
and a card on each reader shows on each tile; the screenshot is kept in the build tree. Last, the
readers leave with the daemon and come back: their tiles go and come."""
import os
import threading
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from serve_lib import Kxcard, Stream, fail, pump_until  # noqa: E402

KXBED = os.environ["KXBED"]
READER_NAMES = ["Virtual PCD 00 00", "Virtual PCD 00 01"]
READERS = len(READER_NAMES)
TAPS = 100
CLIENTS = 50
SCREENSHOT = os.path.join(os.getcwd(), "serve_page.png")

kx = Kxcard(sys.argv[1:], "--json", "--max-clients", str(CLIENTS + 2))
lines = []  # what kxcard prints, read by a thread of its own


def read_stdout():
    for line in kx.proc.stdout:
        lines.append(line.decode().rstrip("\n"))


threading.Thread(target=read_stdout, daemon=True).start()


def bed(*args):
    subprocess.run([KXBED, *args], check=True, stdout=subprocess.DEVNULL)


def uid(tap):
    return "04 %02X %02X 81" % (tap >> 8, tap & 0xFF)


def logged(message):
    return any('"message":"%s"' % message in line for line in lines)


# Every reader found and looked at (an empty reader's first look is a log line, no card event).
pump_until([], lambda: all(logged("Card removed from " + name) for name in READER_NAMES), 30, "not every reader found")
time.sleep(0.5)
probe = Stream(kx.port)
pump_until([probe], lambda: probe.events, 30, "no first event")
kind, state = probe.events[0][1], probe.of("state")
if kind != "state" or [(r["reader"], r["present"]) for r in state[0]["readers"]] != [(n, False) for n in READER_NAMES]:
    fail("a new client's first event: %s" % (probe.events[0],))
probe.close()

clients = [Stream(kx.port) for _ in range(CLIENTS)]
pump_until(clients, lambda: all(c.of("state") for c in clients), 30, "not every client got the state")
reference = clients[0]
mark = len(lines)  # the clients got everything from here on

stalled = None
latencies = []
for first in range(0, TAPS, READERS):
    taps = range(first, min(first + READERS, TAPS))
    if first == TAPS // 5:
        stalled = Stream(kx.port, rcvbuf=4096)  # connects and then never reads
    start = time.monotonic()
    for reader, tap in enumerate(taps):
        bed("place", str(reader), "--uid-answer", uid(tap) + " 90 00")
    pump_until(clients, lambda: all(uid(t) in reference.cards() for t in taps), 60, "the round's UIDs did not come")
    latencies.append(time.monotonic() - start)
    for reader in range(len(taps)):
        bed("remove", str(reader))
    pump_until(clients, lambda: reference.cards().count("") >= taps[-1] + 1, 60, "the round's removals did not come")

# The rounds with the stalled client are not slower than those before it, with generous slack.
split = TAPS // 5 // READERS
before, after = statistics.median(latencies[:split]), statistics.median(latencies[split:])
if after > 2 * before + 2:
    fail("rounds took %.2fs (median) with a stalled client, %.2fs before" % (after, before))

# Each client gets every line kxcard printed since it connected, up to the last one; the
# reader events beside them are the web clients' own.
time.sleep(1)
data = list(lines)
pump_until(clients, lambda: all(c.events and c.events[-1][2] == data[-1] for c in clients), 30,
           "not every client got kxcard's last line")
for i, c in enumerate(clients):
    got = [d for _, kind, d in c.events if kind in ("log", "card")]
    if got != data[mark:][-len(got):] or len(got) < len(data) - mark:
        fail("client %d: its %d events are not the %d lines kxcard printed since it came" % (i, len(got), len(data) - mark))
    ids = [n for n, _, _ in c.events if n is not None]
    if ids != sorted(set(ids)):
        fail("client %d: ids do not increase" % i)
    # Reader by reader, each tap's card in order, and a removal only after a card. (A card
    # swapped between two looks shows as removed and placed again.)
    for reader, name in enumerate(READER_NAMES):
        seen = [(e["card_id"], e["present"]) for e in c.of("card") if e["reader"] == name]
        placed = [card for card, present in seen if present]
        placed = [card for k, card in enumerate(placed) if k == 0 or card != placed[k - 1]]
        lone_removal = any(not now[1] and not before[1] for before, now in zip([("", False)] + seen, seen))
        if placed != [uid(t) for t in range(reader, TAPS, READERS)] or lone_removal:
            fail("client %d, %s: card events %s" % (i, name, seen))
for c in clients:
    c.close()

# The stalled client was dropped: by now its queue overflowed or its writes waited out the
# server's write timeout (5 s). Once it reads again, what it was sent ends (an end or a reset),
# before the last taps, and what came is a run of kxcard's lines in order.
time.sleep(6)
pump_until([stalled], lambda: stalled.closed, 30, "the stalled client was not dropped")
got = [d for _, kind, d in stalled.events if kind in ("log", "card")]
if not got or not any(data[i:i + len(got)] == got for i in range(len(data))):
    fail("the stalled client's %d events are not a run of kxcard's lines" % len(got))
if uid(TAPS - 1) in stalled.cards():
    fail("the stalled client got the last tap's UID: it was not dropped while it did not read")
print("stalled client: %d events before it was dropped, of %d bytes sent to each client" %
      (len(got), reference.received))
stalled.close()

# A real browser on a 7-inch kiosk screen (800x480).
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=800,480"]:
    options.add_argument(arg)
browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def tile(b, reader):
    """What the reader's tile shows: its name, its UID line and its tap line; None without a tile."""
    try:
        for t in b.find_elements("css selector", "#readers .tile"):
            if t.get_attribute("data-reader") == reader:
                return tuple(t.find_element("class name", k).text for k in ("reader", "uid", "tap"))
    except StaleElementReferenceException:
        pass  # the page redrew its tiles while they were read: the caller's wait looks again
    return None


def uid_on(b, reader):
    shown = tile(b, reader)
    return shown and shown[1]


port = kx.port
try:
    bed("place", "0", "--uid-answer", "04 B2 C3 D4 90 00")
    pump_until([], lambda: logged("Card ID: 04 B2 C3 D4"), 20, "kxcard read no card on the first reader")
    browser.get("http://localhost:%d/" % port)
    wait = WebDriverWait(browser, 20)
    wait.until(lambda b: b.find_element("id", "state").text == "connected")
    wait.until(lambda b: uid_on(b, READER_NAMES[0]) == "04 B2 C3 D4")
    if uid_on(browser, READER_NAMES[1]) != "no card":
        fail("the second reader's tile: %s" % (tile(browser, READER_NAMES[1]),))
    if not tile(browser, READER_NAMES[0])[2].startswith("last tap "):
        fail("the first tile shows no time of the tap: %s" % (tile(browser, READER_NAMES[0]),))

    # kxcard restarted on the same port while a card lies on the first reader (another one than
    # before, so what the page shows must come from the new kxcard); the page is not reloaded.
    rc = kx.stop()
    if rc != 0:
        fail("kxcard --serve ended with %d after SIGTERM" % rc)
    wait.until(lambda b: b.find_element("id", "state").text == "connection lost, reconnecting...")
    bed("remove", "0")
    time.sleep(1)  # pcscd notices the card gone at its next look
    bed("place", "0", "--uid-answer", "04 E5 F6 07 90 00")
    kx = Kxcard(sys.argv[1:], port=port, stdout=subprocess.DEVNULL)
    WebDriverWait(browser, 15).until(lambda b: uid_on(b, READER_NAMES[0]) == "04 E5 F6 07")
    wait.until(lambda b: b.find_element("id", "state").text == "connected")

    bed("place", "1", "--uid-answer", "04 11 22 33 44 55 66 90 00")
    wait.until(lambda b: uid_on(b, READER_NAMES[1]) == "04 11 22 33 44 55 66")
    if uid_on(browser, READER_NAMES[0]) != "04 E5 F6 07":
        fail("the first tile changed with the second reader's card: %s" % (tile(browser, READER_NAMES[0]),))
    if "Card ID: 04 11 22 33 44 55 66" not in browser.find_element("id", "log").text:
        fail("the page's log lacks the card's line")
    browser.save_screenshot(SCREENSHOT)
    print("the page on an 800x480 screen: %s" % SCREENSHOT)
    bed("remove", "1")
    wait.until(lambda b: uid_on(b, READER_NAMES[1]) == "no card")

    # The readers go with the daemon and come back: their tiles go and come, live.
    restart = subprocess.Popen([KXBED, "restart", "--pause", "4"], stdout=subprocess.DEVNULL)
    wait.until(lambda b: not b.find_elements("css selector", "#readers .tile") and
               b.find_element("id", "none").is_displayed())
    if restart.wait(60) != 0:
        fail("the testbed did not restart")
    wait.until(lambda b: [uid_on(b, name) for name in READER_NAMES] == ["04 E5 F6 07", "no card"])
finally:
    browser.quit()

rc = kx.stop()
if rc != 0:
    fail("kxcard --serve ended with %d after SIGTERM" % rc)
print("kxcard --serve on the testbed: %d clients, %d taps on %d readers, a stalled client; Chromium shows "
      "each reader's card, also after a restart" % (CLIENTS, TAPS, READERS))
