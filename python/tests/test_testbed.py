"""End to end: the package against a real pcscd of the testbed (testbed/kxbed), with virtual
readers and cards. Skipped where the testbed cannot run (it needs root, pcscd and vpcd)."""

from __future__ import annotations

import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from typing import Iterator

import pytest

import kx_smartcard
from conftest import UID, WAIT_S, Ticker, card_id, child_environment, collect, logged
from fakeworld import open_descriptors
from kx_smartcard import CardEvent, LogEvent, Smartcard

READER_0 = "Virtual PCD 00 00"
READER_1 = "Virtual PCD 00 01"


class Bed:
    """A testbed of this test run: two readers; cards are placed and removed by kxbed."""

    def __init__(self, kxbed: str, state: str) -> None:
        self.kxbed = kxbed
        self.env = child_environment(KXBED_STATE=state)
        self.socket = f"{state}/ipc/pcscd.comm"

    def command(self, *args: str) -> subprocess.Popen:
        """kxbed ARGS in the background, so that the messages go on running meanwhile."""
        return subprocess.Popen([self.kxbed, *args], env=self.env)

    def run(self, *args: str) -> None:
        subprocess.run([self.kxbed, *args], env=self.env, check=True, timeout=60)

    def place(self, index: int, uid: str = UID) -> subprocess.Popen:
        return self.command("place", str(index), "--uid-answer", f"{uid} 90 00")

    def remove(self, index: int) -> subprocess.Popen:
        return self.command("remove", str(index))

    def clear(self) -> None:
        for index in (0, 1):
            subprocess.run([self.kxbed, "remove", str(index)], env=self.env, capture_output=True, timeout=60)
        # pcscd looks at a vpcd reader every 400 ms: until then a card taken away still lies there
        # for a client, and the next test's library would find it and fail to read it.
        time.sleep(1.0)


@pytest.fixture(scope="session")
def bed() -> Iterator[Bed]:
    kxbed = os.environ["KXBED"]
    check = subprocess.run([kxbed, "check"], capture_output=True, text=True)
    if check.returncode != 0:
        pytest.skip(f"no testbed on this machine: {check.stderr.strip()}")
    state = tempfile.mkdtemp(prefix="kx-python-e2e.")
    the_bed = Bed(kxbed, state)
    try:
        # It stops by itself should this process be killed.
        the_bed.run("start", "2", "--owner", str(os.getpid()))
        # pcsc-lite reads its socket's name once, at the first context of the process.
        os.environ["PCSCLITE_CSOCK_NAME"] = the_bed.socket
        yield the_bed
    finally:
        subprocess.run([kxbed, "stop"], env=the_bed.env, timeout=60)
        shutil.rmtree(state, ignore_errors=True)


@pytest.fixture
def clean_bed(bed: Bed) -> Iterator[Bed]:
    yield bed
    bed.clear()


def until_readers_known(card: Smartcard) -> None:
    """Until the library has found both readers and looked at them: each empty, a removal logged
    and no card event."""
    removals = 0
    for event in card.events(WAIT_S):
        assert not isinstance(event, CardEvent), event
        removals += isinstance(event, LogEvent) and event.message.startswith("Card removed from ")
        if removals == 2:
            return
    pytest.fail("the library did not report both readers empty")


def test_events_gives_the_uid_and_the_removal(clean_bed: Bed) -> None:
    with Smartcard() as card:
        until_readers_known(card)
        placing = clean_bed.place(0)
        came = collect(card, lambda e: isinstance(e, CardEvent))
        assert placing.wait(WAIT_S) == 0
        assert came[-1].card_id == UID
        assert f"Card ID: {UID}" in [getattr(e, "message", "") for e in came]
        removing = clean_bed.remove(0)
        collect(card, logged(f"Card removed from {READER_0}"))
        went = collect(card, lambda e: isinstance(e, CardEvent))[-1]
        assert (went.card_id, went.reader, went.present) == (None, READER_0, False)
        assert removing.wait(WAIT_S) == 0


def test_aevents_gives_the_uid_in_a_program_with_other_tasks(clean_bed: Bed) -> None:
    async def main() -> str:
        ticker = Ticker()
        placed = None
        async with Smartcard() as card:
            async for event in card.aevents(timeout=2 * WAIT_S):
                if isinstance(event, kx_smartcard.LogEvent) and event.message == f"Card removed from {READER_1}":
                    # Another task places the card: an asyncio subprocess of its own.
                    placed = await asyncio.create_subprocess_exec(
                        clean_bed.kxbed, "place", "1", "--uid-answer", "04 A1 6A 83 90 00", env=clean_bed.env)
                if isinstance(event, CardEvent) and event.card_id:
                    break
        assert placed is not None and await placed.wait() == 0
        ticks = ticker.stop()
        assert ticks >= 20, f"the loop was held up: {ticks} ticks of 10 ms"
        return event.card_id

    assert asyncio.run(main()) == "04 A1 6A 83"


def test_wait_for_card(clean_bed: Bed) -> None:
    assert kx_smartcard.wait_for_card(timeout=1.5) is None
    # a card placed while it waits
    placing = threading.Timer(1.0, lambda: clean_bed.run("place", "0", "--uid-answer", "04 A1 6A 84 90 00"))
    placing.start()
    try:
        assert kx_smartcard.wait_for_card(timeout=WAIT_S) == "04 A1 6A 84"
    finally:
        placing.join()
    # a card there already
    assert kx_smartcard.wait_for_card(timeout=WAIT_S) == "04 A1 6A 84"


def test_a_restart_of_pcscd_while_events_runs(clean_bed: Bed) -> None:
    with Smartcard() as card:
        until_readers_known(card)
        clean_bed.place(0)
        collect(card, card_id(UID))
        clean_bed.remove(0).wait(WAIT_S)
        collect(card, card_id(None))
        descriptors = open_descriptors()

        restarting = clean_bed.command("restart", "--kill", "--pause", "1")
        collect(card, logged(f"Removed SmartCard reader {READER_0}"))
        collect(card, logged(f"New reader found: {READER_0}"), timeout=2 * WAIT_S)
        assert restarting.wait(WAIT_S) == 0
        clean_bed.place(0, "04 A1 6A 85")
        collect(card, card_id("04 A1 6A 85"))
        assert open_descriptors() <= descriptors


def test_the_module_once_prints_the_uid(clean_bed: Bed) -> None:
    clean_bed.run("place", "1", "--uid-answer", "04 A1 6A 86 90 00")
    done = subprocess.run([sys.executable, "-m", "kx_smartcard", "--once", "--timeout", str(WAIT_S)],
                          env=child_environment(), capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "04 A1 6A 86\n", "")
