"""kxcard --mqtt on the fake resource manager, whose world (KX_FAKE_WORLD) holds one reader with a
card (04 A1 6A 81): each run of kxcard makes one card event. Against a private broker: the card
message, the retained status and Home Assistant's discovery config; credentials and a CA that the
broker refuses (the event waits in the spool and goes out with the right ones); a full spool that
refuses the newest event with a line and a count in the status; a spool that is damaged, cut short
or cannot be written: exit status 2 and the reason; a card without UID, a card error message.
Usage: station_fake.py KXCARD [RUNNER...]   (RUNNER: the build's emulator, qemu-user)"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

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
    stop(kx)
    wait_until(lambda: [s["state"] for s in sub.on("/status")] == ["online", "offline"], 20,
               "status was not online, then offline: %s" % sub.on("/status"))
    if spooled(spool):
        fail("events still wait after their acknowledgement: %s" % spooled(spool))
    late = Subscriber(b.port, client_id="kxtest-late")
    wait_until(lambda: len(late.messages) >= 3, 20, "no retained messages for a late subscriber")
    retained = {t: (json.loads(p), r) for t, p, r in late.messages}
    config, was_retained = retained.get("homeassistant/tag/kxcard_door-1/config", (None, False))
    if not was_retained or config["topic"] != "kxcard/door-1/card" or "value_json.card_id" not in config["value_template"] \
            or not config["device"]["identifiers"]:
        fail("Home Assistant discovery config: %s" % late.messages)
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
    kx = station(b.port, spool, "--mqtt-password-file", work + "/password", user="kx@")
    wait_until(lambda: len(sub.cards()) == 2, 30, "the waiting and the new card did not come")
    stop(kx)
    seqs = check_ids(sub.cards(), "door-1")
    if seqs != sorted(set(seqs)):
        fail("card messages out of order or twice: %s" % sub.cards())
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

    # A spool that cannot be used: exit status 2 and what is wrong, before anything is sent.
    nowhere = free_port()
    good = os.path.join(work, "spool-good")
    kx = station(nowhere, good)
    waiting(good, 1)
    stop(kx)
    record = spooled(good)[0]
    with open(os.path.join(good, record), "rb") as f:
        whole = f.read()
    cases = []
    for name, files in (("cut short", {record: whole[: len(whole) // 2]}),
                        ("garbage", {record: b"\x00\xff not an event\n"}),
                        ("garbage sequence", {"sequence": b"next many\n"})):
        spool = os.path.join(work, "spool-" + name.replace(" ", "-"))
        shutil.copytree(good, spool)
        for file, content in files.items():
            with open(os.path.join(spool, file), "wb") as f:
                f.write(content)
        cases.append((name, spool, "is damaged", []))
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
    # Two kxcards on one spool would send its events twice.
    kx = station(nowhere, good)
    kx.wait_said("card event(s) waiting")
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
    print("kxcard --mqtt on the fake: card, status, discovery, credentials, TLS, a full and a damaged spool, "
          "a card error")
finally:
    for b in brokers:
        if b.proc.poll() is None:
            b.stop()
    shutil.rmtree(work, ignore_errors=True)
