"""kxcard --serve --json on a testbed of 2 readers (run by serve.sh, which sets KXBED and gives
the command that runs kxcard as the arguments).
A new client's first event is the state of every reader. 50 clients during 100 taps (a card on
each reader in turn): every client receives exactly the lines kxcard prints, in order, as SSE
data, each card event naming the reader it happened on. Midway a client stops reading: the
others keep receiving, and a round's latency does not grow beyond the rounds before it (with
generous slack). Then headless Chromium on a kiosk-sized screen: a card on the first reader shows
on its tile, shows again (swapped meanwhile) after kxcard restarted without the page reloading,
and a card on each reader shows on each tile, its identifier never in the log. The readers leave
with the daemon and come back: their tiles go and come. Labels show as text. At 800x480 and
1920x1080 a 7-byte UID is on one line, large; a card without UID shows why, live and after a
reload; kxcard gone blanks the UIDs and says so over the whole screen. The screenshots of each
are kept in the build tree, in serve_screens/ beside this test's other output."""
import os
import threading
import statistics
import subprocess
import sys
import time
from urllib.parse import quote

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from serve_lib import Kxcard, Stream, fail, pump_until  # noqa: E402

KXBED = os.environ["KXBED"]
# The testbed's readers (serve.sh names them with a colon and a comma, which labels must survive).
READER_NAMES = [line.split(" ", 2)[2] for line in
                subprocess.run([KXBED, "readers"], check=True, capture_output=True, text=True).stdout.splitlines()]
READERS = len(READER_NAMES)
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

# A real browser on a 7-inch kiosk screen (800x480), and on 1920x1080 for the screenshots.
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for arg in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"] + \
        (["--no-sandbox"] if os.geteuid() == 0 else []):
    options.add_argument(arg)
browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
SCREENS = [(800, 480, 56), (1920, 1080, 120)]  # width, height, the least font size of a 7-byte UID


def screen(b, width, height):
    b.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    b.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")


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


def uid_type(b, reader):
    """The UID line's font size in px, how many lines its text takes, and whether it lies whole
    within its tile and the screen."""
    return b.execute_script("""
        const tile = [...document.querySelectorAll("#readers .tile")].find((t) => t.dataset.reader === arguments[0]);
        const uid = tile.querySelector(".uid"), range = document.createRange();
        range.selectNodeContents(uid);
        const text = range.getBoundingClientRect(), box = tile.getBoundingClientRect();
        return [parseFloat(getComputedStyle(uid).fontSize), range.getClientRects().length,
                text.left >= box.left && text.right <= box.right && text.top >= box.top && text.bottom <= box.bottom &&
                box.right <= innerWidth && box.bottom <= innerHeight];""", reader)


def shoot(b, name):
    """Screenshots at every size, kept as serve_screens/NAME-WxH.png in the test's build directory."""
    for width, height, _ in SCREENS:
        screen(b, width, height)
        path = os.path.join(SCREENSHOTS, "%s-%dx%d.png" % (name, width, height))
        b.save_screenshot(path)
        print("the page on a %dx%d screen: %s" % (width, height, path))


SCREENSHOTS = os.path.join(os.getcwd(), "serve_screens")
os.makedirs(SCREENSHOTS, exist_ok=True)
port = kx.port
try:
    screen(browser, 800, 480)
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

    # The log tells of the tap but never shows the card's identifier.
    bed("place", "1", "--uid-answer", "04 11 22 33 44 55 66 90 00")
    wait.until(lambda b: uid_on(b, READER_NAMES[1]) == "04 11 22 33 44 55 66")
    if uid_on(browser, READER_NAMES[0]) != "04 E5 F6 07":
        fail("the first tile changed with the second reader's card: %s" % (tile(browser, READER_NAMES[0]),))
    wait.until(lambda b: "Card ID: [hidden]" in b.find_element("id", "log").text)
    if "04 11" in browser.find_element("id", "log").text:
        fail("the page's log shows a card's identifier")
    bed("remove", "1")
    wait.until(lambda b: uid_on(b, READER_NAMES[1]) == "no card")

    # The readers go with the daemon and come back: their tiles go and come, live.
    restart = subprocess.Popen([KXBED, "restart", "--pause", "4"], stdout=subprocess.DEVNULL)
    wait.until(lambda b: not b.find_elements("css selector", "#readers .tile") and
               b.find_element("id", "none").is_displayed())
    if restart.wait(60) != 0:
        fail("the testbed did not restart")
    wait.until(lambda b: [uid_on(b, name) for name in READER_NAMES] == ["04 E5 F6 07", "no card"])

    # Labels, as text: one with markup shows the markup. Without names and log.
    browser.get("http://localhost:%d/?names=0&log=0&labels=%s:Entry&labels=%s:%%3Cb%%3EExit%%3C/b%%3E" %
                (port, quote(READER_NAMES[0]), quote(READER_NAMES[1])))
    wait.until(lambda b: [(tile(b, name) or ("",))[0] for name in READER_NAMES] == ["Entry", "<b>Exit</b>"])
    if browser.find_elements("css selector", "b") or browser.find_element("id", "log").is_displayed():
        fail("a label became markup, or the log shows with log=0")

    # The kiosk: a 7-byte UID on the first reader, the second empty; the readers labelled.
    bed("remove", "0")
    wait.until(lambda b: uid_on(b, READER_NAMES[0]) == "no card")
    browser.get("http://localhost:%d/?labels=%s:Entry&labels=%s:Exit" %
                (port, quote(READER_NAMES[0]), quote(READER_NAMES[1])))
    bed("place", "0", "--uid-answer", "04 A1 6A 81 22 33 44 90 00")
    wait.until(lambda b: uid_on(b, READER_NAMES[0]) == "04 A1 6A 81 22 33 44")
    if tile(browser, READER_NAMES[0])[0] != "Entry \u00b7 " + READER_NAMES[0]:
        fail("the first tile's name: %s" % (tile(browser, READER_NAMES[0]),))
    for width, height, least in SCREENS:
        screen(browser, width, height)
        size, lines, inside = uid_type(browser, READER_NAMES[0])
        print("a 7-byte UID at %dx%d: %.1f px, %d line(s)" % (width, height, size, lines))
        if size < least or lines != 1 or not inside:
            fail("a 7-byte UID at %dx%d: %.1f px (at least %d), %d lines, whole in its tile: %s" %
                 (width, height, size, least, lines, inside))
    shoot(browser, "card")

    # A card without UID (it answers the status word alone): shown with its reason live, and
    # the same after a reload.
    def unreadable(b):
        shown = tile(b, READER_NAMES[1])
        return shown and shown[1] == "card without UID" and shown[2].startswith("it answered 6A 81 without a UID")

    bed("place", "1", "--uid-answer", "6A 81")
    for when in ("live", "after a reload"):
        try:
            wait.until(unreadable)
        except TimeoutException:
            fail("a card without UID, %s: the tile shows %s" % (when, tile(browser, READER_NAMES[1])))
        if when == "live":
            shoot(browser, "unreadable")
            browser.refresh()

    # kxcard gone: every UID blanked at once, and after the grace the whole screen says so.
    wait.until(lambda b: uid_on(b, READER_NAMES[0]) == "04 A1 6A 81 22 33 44")
    rc = kx.stop()
    if rc != 0:
        fail("kxcard --serve ended with %d after SIGTERM" % rc)
    wait.until(lambda b: b.find_element("id", "state").text == "connection lost, reconnecting...")
    if "04 A1" in browser.find_element("tag name", "body").text:
        fail("the page shows a UID while kxcard cannot be reached")
    wait.until(lambda b: b.find_element("id", "lost").is_displayed())
    cover = browser.execute_script("const r = document.getElementById('lost').getBoundingClientRect();"
                                   "return [r.width, r.height, innerWidth, innerHeight];")
    if cover[:2] != cover[2:]:
        fail("the lost connection does not cover the screen: %s" % cover)
    shoot(browser, "lost")
finally:
    browser.quit()

print("kxcard --serve on the testbed: %d clients, %d taps on %d readers, a stalled client; Chromium shows "
      "each reader's card, also after a restart, a card without UID, and a lost connection" % (CLIENTS, TAPS, READERS))
