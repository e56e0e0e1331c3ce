"""Shared by the package's tests. They run through CTest (tests/python/), which sets the
environment: KX_SMARTCARD_LIBRARY (the build's library), the source package first on
PYTHONPATH, and for the tests on the fake resource manager the fake first on the loader's
path; for the end-to-end tests KXBED and KXBED_TOOLS (the testbed)."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Optional

import pytest

import kx_smartcard

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent  # the checkout
UID = "04 A1 6A 81"
UID_ANSWER = "04 A1 6A 81 90 00"
WAIT_S = 10.0  # generous: the library delivers one event per 100 ms tick, pcscd looks every 400 ms


def collect(card: kx_smartcard.Smartcard, until: Callable[[kx_smartcard.Event], bool],
            timeout: float = WAIT_S) -> List[kx_smartcard.Event]:
    """The card's events up to and with the first for which until() is true."""
    seen: List[kx_smartcard.Event] = []
    for event in card.events(timeout):
        seen.append(event)
        if until(event):
            return seen
    pytest.fail(f"nothing expected within {timeout} s; came: {describe(seen)}")


class Ticker:
    """An asyncio task that counts its 10 ms sleeps: proof that the loop ran other tasks while
    the library's events were awaited. Make it inside the running loop."""

    def __init__(self) -> None:
        self.ticks = 0
        self._task = asyncio.create_task(self._run())

    async def _run(self) -> None:
        while True:
            await asyncio.sleep(0.01)
            self.ticks += 1

    def stop(self) -> int:
        """Ends the task; the ticks it counted."""
        self._task.cancel()
        return self.ticks


def logged(message: str) -> Callable[[kx_smartcard.Event], bool]:
    return lambda event: isinstance(event, kx_smartcard.LogEvent) and event.message == message


def card_id(value: Optional[str]) -> Callable[[kx_smartcard.Event], bool]:
    return lambda event: isinstance(event, kx_smartcard.CardEvent) and event.card_id == value


def describe(events: Iterable[kx_smartcard.Event]) -> List[str]:
    """Events as comparable text: the log line, "card id: ID on READER", or "card removed from
    READER"."""
    return [f"{e.sender}: {e.message}" if isinstance(e, kx_smartcard.LogEvent) else
            f"card id: {e.card_id} on {e.reader}" if e.present else f"card removed from {e.reader}" for e in events]


def child_environment(**changes: Optional[str]) -> Dict[str, str]:
    """This process's environment with changes (None removes a variable), for a child."""
    env = dict(os.environ)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run_python(args: List[str], env: Dict[str, str], timeout: float = 60,
               **options: object) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, timeout=timeout,
                          **options)  # type: ignore[call-overload]


def wait_until(what: str, condition: Callable[[], bool], timeout: float = WAIT_S) -> None:
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            pytest.fail(f"{what} within {timeout} s")
        time.sleep(0.05)
