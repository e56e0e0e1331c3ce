"""kxcard --mqtt on the fake resource manager, whose world (KX_FAKE_WORLD) holds one reader with a
card (04 A1 6A 81): each run of kxcard makes one card event. Against a private broker: the card
message with its id and age, the retained status and Home Assistant's discovery configs; ids new
after a lost store; credentials and a CA that the broker refuses (the event waits in the spool and
goes out with the right ones), password files that are refused, systemd's credential; a full spool
that refuses the newest event with a line and a count in the status; a tap stored across an outage
goes out replayed and stale; a damaged store moved aside for a new one; the older store's files
taken over in order; a spool that cannot be used: exit status 2. Against brokers that misbehave:
one that never answers and one that never acknowledges (each a lost connection, said so); a name
server that never answers (the tap is stored all the same); --quiet; two boxes of one name; a
card without UID, a card error message.
Usage: station_fake.py KXCARD [RUNNER...]   (RUNNER: the build's emulator, qemu-user)"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mqtt_lib import Broker, Kxcard, Subscriber, check_ids, fail, free_port, run_to_end, spooled, \
    wait_until, without_id  # noqa: E402

KXCARD = sys.argv[2:] + [sys.argv[1]]
os.environ["KX_FAKE_WORLD"] = "reader Reader 0; card Reader 0: 3B 8F 80 01; answer Reader 0: FF CA 00 00 00 -> 04 A1 6A 81 90 00"
work = tempfile.mkdtemp(prefix="kx-station.")
brokers = []


def broker(**kwargs):
    b = Broker(work, **kwargs)
    brokers.append(b)
    return b


def station(port, spool, *args, scheme="mqtt", user="", env=None):
    return Kxcard(KXCARD, "--mqtt", "%s://%s127.0.0.1:%d" % (scheme, user, port), "--spool", spool,
                  "--station", "door-1", *args, env=env)


def stop(kx):
    rc = kx.stop()
    if rc != 0:
        fail("kxcard ended with %d: %s" % (rc, kx.err))


def waiting(spool, count):
    wait_until(lambda: len(spooled(spool)) == count, 20, "%d event(s) did not wait in the spool" % count)


try:
    # The card message is the object kxcard prints, with an id; the status and the discovery config
    # are retained; a clean stop says "offline" and leaves nothing waiting.
    b = broker()
    sub = Subscriber(b.port)
    wait_until(sub.client.is_connected, 20, "the subscriber did not connect")
    spool = os.path.join(work, "spool")
    kx = station(b.port, spool, "--ha-discovery")
    wait_until(lambda: sub.cards() and kx.cards(), 30, "no card message")
    card = sub.cards()[0]
    if without_id(card) != kx.cards()[0] or (card["type"], card["reader"], card["card_id"], card["atr"]) != \
            ("card", "Reader 0", "04 A1 6A 81", "3B 8F 80 01"):
        fail("card message %s, kxcard printed %s" % (card, kx.cards()))
    first = check_ids([card], "door-1")[0]
    if card["replayed"] not in (True, False) or card["stale"] is not False or not 0 <= card["age_ms"] < 10000:
        fail("the card message's age: %s" % card)
    stop(kx)
    wait_until(lambda: [s["state"] for s in sub.on("/status")] == ["online", "offline"], 20,
               "status was not online, then offline: %s" % sub.on("/status"))
    if spooled(spool):
        fail("events still wait after their acknowledgement: %s" % spooled(spool))
    late = Subscriber(b.port, client_id="kxtest-late")
    wait_until(lambda: len(late.messages) >= 4, 20, "no retained messages for a late subscriber")
    retained = {t: (json.loads(p), r) for t, p, r in late.messages}
    config, was_retained = retained.get("homeassistant/tag/kxcard_door-1/config", (None, False))
    if not was_retained or config["topic"] != "kxcard/door-1/card" or "value_json.card_id" not in config["value_template"] \
            or not config["device"]["identifiers"] or config.get("qos") != 1 or "stale" not in config["value_template"]:
        fail("Home Assistant discovery config: %s" % late.messages)
    own = [c for t, (c, r) in retained.items() if "/tag/kxcard_door-1_reader_" in t and r]
    if len(own) != 1 or "value_json.reader == 'Reader 0'" not in own[0]["value_template"]:
        fail("no tag scanner of the reader's own: %s" % late.messages)
    if retained.get("kxcard/door-1/status", ({}, False))[0].get("state") != "offline":
        fail("the retained status is not offline: %s" % late.messages)
    listed = retained.get("kxcard/door-1/readers", ({}, False))[0].get("readers", [])
    if [(r["reader"], r["present"], r["card_id"]) for r in listed] != [("Reader 0", True, "04 A1 6A 81")]:
        fail("the retained reader list: %s" % late.messages)
    late.close()
    # The next run's id is new, though the spool was empty in between.
    kx = station(b.port, spool)
    wait_until(lambda: len(sub.cards()) == 2, 30, "no second card message")
    stop(kx)
    if check_ids(sub.cards(), "door-1")[1] <= first:
        fail("a restart reused an id: %s" % sub.cards())
    # A lost store (a reinstalled box, a tmpfs): the new one's ids are never the old ones.
    shutil.rmtree(spool)
    kx = station(b.port, spool)
    wait_until(lambda: len(sub.cards()) == 3, 30, "no card message from a new store")
    stop(kx)
    store, seq = check_ids(sub.cards(), "door-1")[2]
    if store == first[0]:
        fail("a new store kept the lost one's identity: %s" % sub.cards())
    sub.close()

    # Wrong credentials: refused with a clear line, the event waits; the right ones send it.
    subprocess.run(["mosquitto_passwd", "-c", "-b", work + "/passwords", "kx", "secret"], check=True)
    b = broker(anonymous=False, extra="password_file %s/passwords" % work)
    sub = Subscriber(b.port, auth=("kx", "secret"))
    spool = os.path.join(work, "spool-auth")
    kx = station(b.port, spool, user="kx@", env=dict(os.environ, KXCARD_MQTT_PASSWORD="wrong"))
    kx.wait_said("refused the connection")
    if not (kx.said("not authorised") or kx.said("bad user name or password")):
        fail("the refusal does not say why: %s" % kx.err)
    waiting(spool, 1)
    stop(kx)
    with open(work + "/password", "w") as f:
        f.write("secret\n")
    os.chmod(work + "/password", 0o600)
    kx = station(b.port, spool, "--mqtt-password-file", work + "/password", user="kx@")
    wait_until(lambda: len(sub.cards()) == 2, 30, "the waiting and the new card did not come")
    stop(kx)
    seqs = check_ids(sub.cards(), "door-1")
    if seqs != sorted(set(seqs)):
        fail("card messages out of order or twice: %s" % sub.cards())
    # A password file that is not a regular file, or that every user may read: exit status 2.
    os.chmod(work + "/password", 0o644)
    for path, says in ((work, "is not a regular file"), (work + "/password", "may be read by every user")):
        rc, err = run_to_end(KXCARD, "--mqtt", "mqtt://kx@127.0.0.1:%d" % b.port, "--spool", spool,
                             "--mqtt-password-file", path)
        if rc != 2 or says not in err:
            fail("password file %s: exit %d, '%s'" % (path, rc, err.strip()))
    # systemd's credential (LoadCredential=mqtt-password:...) is the password.
    creds = os.path.join(work, "creds")
    os.makedirs(creds)
    with open(os.path.join(creds, "mqtt-password"), "w") as f:
        f.write("secret\n")
    os.chmod(os.path.join(creds, "mqtt-password"), 0o400)
    kx = station(b.port, spool, user="kx@", env=dict(os.environ, CREDENTIALS_DIRECTORY=creds))
    wait_until(lambda: len(sub.cards()) == 3, 30, "the credential did not log in")
    stop(kx)
    sub.close()

    # TLS with a client certificate: a broker whose CA is not the one given is refused with a clear
    # line and the event waits; with the right CA it goes out.
    pki = os.path.join(work, "pki")
    os.makedirs(pki)

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=pki, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=%s" % ca,
                "-keyout", ca + ".key", "-out", ca + ".pem")
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1,DNS:localhost"), ("client", "extendedKeyUsage=clientAuth")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=%s" % name, "-keyout", name + ".key",
                "-out", name + ".csr")
        with open(os.path.join(pki, name + ".ext"), "w") as f:
            f.write(ext + "\n")
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem")
    b = broker(extra="cafile {0}/ca.pem\ncertfile {0}/server.pem\nkeyfile {0}/server.key\nrequire_certificate true"
               .format(pki))
    client_cert = ["--mqtt-cert", pki + "/client.pem", "--mqtt-key", pki + "/client.key"]
    sub = Subscriber(b.port, tls={"ca_certs": pki + "/ca.pem", "certfile": pki + "/client.pem",
                                  "keyfile": pki + "/client.key"})
    spool = os.path.join(work, "spool-tls")
    kx = station(b.port, spool, "--mqtt-cafile", pki + "/other-ca.pem", *client_cert, scheme="mqtts")
    kx.wait_said("certificate verify failed")
    waiting(spool, 1)
    stop(kx)
    kx = station(b.port, spool, "--mqtt-cafile", pki + "/ca.pem", *client_cert, scheme="mqtts")
    wait_until(lambda: len(sub.cards()) == 2, 30, "no card message over TLS")
    stop(kx)
    sub.close()

    # A full spool refuses the newest event, says so and counts it in the status.
    b = broker()
    sub = Subscriber(b.port)  # its session, kept by the broker, collects what comes while it is away
    wait_until(sub.client.is_connected, 20, "the subscriber did not connect")
    b.stop()
    spool = os.path.join(work, "spool-full")
    kx = station(b.port, spool)
    waiting(spool, 1)
    stop(kx)
    kx = station(b.port, spool, "--spool-max", "1")
    kx.wait_said("refused the card event")
    b.start()
    wait_until(lambda: sub.cards() and sub.on("/status"), 30, "nothing came once the broker was back")
    if sub.on("/status")[0].get("refused") != 1 or len(sub.cards()) != 1:
        fail("status %s and cards %s after one refusal" % (sub.on("/status"), sub.cards()))
    stop(kx)
    sub.close()

    # A tap stored across an outage goes out replayed, with its age, and stale past --max-age.
    b.stop()
    spool = os.path.join(work, "spool-stale")
    kx = station(b.port, spool)
    waiting(spool, 1)
    stop(kx)
    time.sleep(2.5)
    b.start()
    sub = Subscriber(b.port, client_id="kxtest-stale")
    wait_until(sub.client.is_connected, 20, "the subscriber did not connect")
    kx = station(b.port, spool, "--max-age", "2")
    wait_until(lambda: len(sub.cards()) == 2, 30, "the stored and the new tap did not come")
    stop(kx)
    old, new = sub.cards()
    if not (old["replayed"] and old["stale"] and old["age_ms"] >= 2500) or new["stale"] or new["age_ms"] > 2000:
        fail("the stored tap %s and the new one %s" % (old, new))

    # A damaged store is moved aside, named loudly and in the status; a new one takes the taps.
    spool = os.path.join(work, "spool-damaged")
    os.makedirs(spool)
    with open(os.path.join(spool, "events.sqlite"), "wb") as f:
        f.write(b"SQLite format 3\x00" + b"\xff" * 8000)
    kx = station(b.port, spool)
    wait_until(lambda: len(sub.cards()) == 3, 30, "no tap with a damaged store")
    kx.wait_said("THE SPOOL WAS DAMAGED")
    aside = [n for n in os.listdir(spool) if n.startswith("events.sqlite.damaged-")]
    wait_until(lambda: sub.on("/status") and sub.on("/status")[-1].get("damaged_store"), 20, "no damage in the status")
    if aside != [os.path.basename(sub.on("/status")[-1]["damaged_store"])] or sub.on("/status")[-1]["state"] != "online":
        fail("the damaged store: %s, status %s" % (os.listdir(spool), sub.on("/status")))
    stop(kx)

    # The older store (a file per event) is taken over once, in order, with the ids it gave.
    spool = os.path.join(work, "spool-old")
    os.makedirs(spool)
    for seq in (41, 7):
        payload = '{"id":"door-1:%d","time":"T%d","reader":"Reader 0","present":true,"card_id":"04 0%d"}' % (seq, seq, seq % 10)
        with open(os.path.join(spool, "%020d.event" % seq), "w") as f:
            f.write("kxcard-event 1 %d %08x\n%s\n" % (len(payload), zlib.crc32(payload.encode()), payload))
    with open(os.path.join(spool, "sequence"), "w") as f:
        f.write("next 1042\n")
    kx = station(b.port, spool)
    wait_until(lambda: len(sub.cards()) == 6, 30, "the older store's taps did not come")
    stop(kx)
    got = sub.cards()[3:]
    if [c["id"] for c in got[:2]] != ["door-1:7", "door-1:41"] or not got[0]["replayed"] or \
            without_id(got[0]) != {"time": "T7", "reader": "Reader 0", "present": True, "card_id": "04 07"}:
        fail("the older store's taps: %s" % got)
    if sorted(os.listdir(spool)) != ["events.sqlite", "events.sqlite-wal", "events.sqlite-shm", "lock"] and \
            any(n.endswith(".event") or n == "sequence" for n in os.listdir(spool)):
        fail("the older store's files stayed: %s" % os.listdir(spool))
    sub.close()

    # --quiet: nothing but errors, so no UID reaches a journal.
    sub = Subscriber(b.port, client_id="kxtest-quiet")
    wait_until(sub.client.is_connected, 20, "the subscriber did not connect")
    kx = station(b.port, os.path.join(work, "spool-quiet"), "--quiet")
    wait_until(lambda: sub.cards(), 30, "no card with --quiet")
    time.sleep(0.5)
    stop(kx)
    if kx.out or kx.err:
        fail("--quiet printed %s and %s" % (kx.out, kx.err))

    # Two boxes with one station name: the first hears of the second.
    one = station(b.port, os.path.join(work, "spool-one"))
    one.wait_said("connected to")
    two = station(b.port, os.path.join(work, "spool-two"))
    one.wait_said("another kxcard")
    stop(two)
    stop(one)
    sub.close()

    # A broker that never answers, and one that answers pings but acknowledges no event: each a
    # lost connection, said so, and connected again.
    class FakeBroker:
        def __init__(self, answer):
            self.listener = socket.socket()
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(4)
            self.port = self.listener.getsockname()[1]
            self.connections = 0
            self.answer = answer
            threading.Thread(target=self.serve, daemon=True).start()

        def serve(self):
            while True:
                conn, _ = self.listener.accept()
                self.connections += 1
                threading.Thread(target=self.talk, args=(conn,), daemon=True).start()

        def talk(self, conn):
            f = conn.makefile("rb")
            while True:
                head = f.read(1)
                if not head:
                    return
                length, shift = 0, 0
                while True:
                    byte = f.read(1)[0]
                    length |= (byte & 0x7F) << shift
                    shift += 7
                    if not byte & 0x80:
                        break
                body = f.read(length)
                kind = head[0] >> 4
                if self.answer and kind == 1:
                    conn.sendall(b"\x20\x02\x00\x00")  # CONNACK
                elif self.answer and kind == 12:
                    conn.sendall(b"\xd0\x00")  # PINGRESP
                elif self.answer and kind == 8:
                    conn.sendall(b"\x90\x03" + body[:2] + b"\x00")  # SUBACK; never a PUBACK

    silent, deaf = FakeBroker(False), FakeBroker(True)
    kx_silent = station(silent.port, os.path.join(work, "spool-silent"))
    kx_deaf = station(deaf.port, os.path.join(work, "spool-deaf"))
    kx_silent.wait_said("timed out", 60)
    kx_deaf.wait_said("acknowledged no card event for 30 s", 60)
    wait_until(lambda: deaf.connections >= 2, 20, "no new connection after the stall")
    for kx in (kx_silent, kx_deaf):
        if kx.said("Unknown error") or kx.said(": Success"):
            fail("an error without its reason: %s" % kx.err)
        stop(kx)

    # A name server that never answers (the network down): the tap is stored all the same, at
    # once, and a SIGKILL loses nothing.
    if shutil.which("unshare"):
        dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dns.bind(("127.0.0.77", 53))  # hears every question, answers none
        with open(os.path.join(work, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.77\noptions timeout:30 attempts:1\n")
        spool = os.path.join(work, "spool-dns")
        kx = Kxcard(["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"',
                     os.path.join(work, "resolv.conf")] + KXCARD,
                    "--mqtt", "mqtt://broker.kx-station-test.example", "--spool", spool, "--station", "door-1")
        wait_until(lambda: kx.cards(), 30, "no card line")
        wait_until(lambda: len(spooled(spool)) == 1, 2, "the tap was not stored while the name was looked up")
        kx.proc.kill()
        kx.proc.wait()
        if len(spooled(spool)) != 1:
            fail("the tap was lost with the SIGKILL")
        dns.close()

    # A spool that cannot be used, and topics beyond MQTT's limit: exit status 2, and why.
    nowhere = free_port()
    good = os.path.join(work, "spool-good")
    cases = []
    blocker = os.path.join(work, "a-file")
    open(blocker, "w").close()
    cases.append(("under a file", os.path.join(blocker, "spool"), "cannot create the spool directory", []))
    readonly = os.path.join(work, "spool-readonly")
    os.makedirs(readonly)
    if os.geteuid() == 0 and shutil.which("unshare"):
        # Root writes past any mode: a read-only mount of its own holds even for root.
        cases.append(("read-only", readonly, "cannot write in the spool directory",
                      ["unshare", "--mount", "sh", "-c", 'mount --bind -o ro "$0" "$0" && exec "$@"', readonly]))
    elif os.geteuid() != 0:
        os.chmod(readonly, 0o500)
        cases.append(("read-only", readonly, "cannot write in the spool directory", []))
    for name, spool, says, prefix in cases:
        rc, err = run_to_end(prefix + KXCARD, "--mqtt", "mqtt://127.0.0.1:%d" % nowhere, "--spool", spool)
        if rc != 2 or says not in err or spool not in err:
            fail("spool %s: exit %d, '%s' (expected 2 and '%s')" % (name, rc, err.strip(), says))
    rc, err = run_to_end(KXCARD, "--mqtt", "mqtt://127.0.0.1/" + "/".join(["p" * 64] * 1100), "--spool", good)
    if rc != 2 or "beyond MQTT's 65535" not in err:
        fail("an overlong prefix: exit %d, '%s'" % (rc, err.strip()))
    # Two kxcards on one spool would send its events twice.
    kx = station(nowhere, good)
    kx.wait_said("card event(s)")
    rc, err = run_to_end(KXCARD, "--mqtt", "mqtt://127.0.0.1:%d" % nowhere, "--spool", good)
    stop(kx)
    if rc != 2 or "in use by another kxcard" not in err:
        fail("a second kxcard on one spool: exit %d, '%s'" % (rc, err.strip()))
    # A card whose UID read fails is a card error on the same topic, with its type and an id; the
    # reader list shows it with the reason.
    b = broker()
    sub = Subscriber(b.port, client_id="kxtest-errors")
    wait_until(sub.client.is_connected, 20, "the subscriber did not connect")
    unread = dict(os.environ, KX_FAKE_WORLD="reader Reader 0; card Reader 0: 3B 00; fail Reader 0: FF CA 00 00 00 -> 0x80100016")
    kx = station(b.port, os.path.join(work, "errors"), env=unread)
    wait_until(lambda: any(m["type"] == "card_error" and not m["retrying"] for m in sub.cards()), 30, "no card error")
    stop(kx)
    error = [m for m in sub.cards() if not m["retrying"]][-1]
    check_ids([error], "door-1")
    if (error["type"], error["reader"], error["atr"], error["reason"] in ("read_failed", "unknown")) != \
            ("card_error", "Reader 0", "3B 00", True) or any(m["type"] != "card_error" for m in sub.cards()):
        fail("card error messages: %s" % sub.cards())
    listed = sub.on("/readers")[-1]["readers"]
    if [(r["reader"], r["present"], r["card_id"], r["error"]["reason"]) for r in listed] != \
            [("Reader 0", True, "", error["reason"])]:
        fail("the reader list of a card error: %s" % listed)
    sub.close()
    print("kxcard --mqtt on the fake: card, status, discovery, credentials, TLS, a full, stale, damaged and older "
          "spool, brokers and a name server that misbehave, --quiet, two boxes of one name, a card error")
finally:
    for b in brokers:
        if b.proc.poll() is None:
            b.stop()
    shutil.rmtree(work, ignore_errors=True)
