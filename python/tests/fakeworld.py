"""The fake resource manager of the library's tests, scripted from Python.

The fake is the shared library that CTest puts first on the loader's path under the resource
manager's name (libpcsclite.so.1 in the build's fake-lib/); the library loads it by that name and
gets the very module loaded here. Loading it here keeps it loaded, so its world lasts from test
to test: each FakeWorld resets it. Its initial world, for a fresh process, comes from
KX_FAKE_WORLD (tests/fake/fake_world.h has the syntax).
"""

from __future__ import annotations

import ctypes
import os
from typing import Optional

SCARD_STATE_EMPTY = 0x0010
SCARD_STATE_PRESENT = 0x0020
FAKE_LIBRARY = "libpcsclite.so.1"


def _bytes(text: str) -> bytes:
    return bytes.fromhex(text)


class FakeWorld:
    """The fake's world: readers, cards, their answers, the service, the open contexts."""

    def __init__(self) -> None:
        self._dll = ctypes.CDLL(FAKE_LIBRARY)
        identity = self._dll.FakeCtl_Identity
        identity.restype = ctypes.c_char_p
        if identity() != b"system":
            raise RuntimeError(f"{FAKE_LIBRARY} on the loader's path is not the fake resource manager")
        c = self._dll
        c.FakeCtl_AddReader.argtypes = [ctypes.c_char_p]
        c.FakeCtl_RemoveReader.argtypes = [ctypes.c_char_p]
        c.FakeCtl_SetReaderState.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint32,
                                             ctypes.c_int64]
        c.FakeCtl_SetCardAnswer.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_char_p,
                                            ctypes.c_uint32, ctypes.c_uint32]
        c.FakeCtl_SetServiceRunning.argtypes = [ctypes.c_int32]
        self.reset()

    def reset(self) -> None:
        self._dll.FakeCtl_Reset()

    def _named(self, result: int, name: str) -> None:
        if result != 0:
            raise ValueError(f"the fake world has no reader {name!r} (or has it already)")

    def add_reader(self, name: str) -> None:
        self._named(self._dll.FakeCtl_AddReader(name.encode()), name)

    def remove_reader(self, name: str) -> None:
        self._named(self._dll.FakeCtl_RemoveReader(name.encode()), name)

    def insert_card(self, name: str, atr: str = "3B 8F 80 01", uid_answer: Optional[str] = None) -> None:
        """A card on reader NAME; with uid_answer, what it answers to GET DATA (FF CA 00 00 00)."""
        if uid_answer is not None:
            self.set_card_answer(name, "FF CA 00 00 00", uid_answer)
        data = _bytes(atr)
        self._named(self._dll.FakeCtl_SetReaderState(name.encode(), SCARD_STATE_PRESENT, data, len(data), -1), name)

    def remove_card(self, name: str) -> None:
        self._named(self._dll.FakeCtl_SetReaderState(name.encode(), SCARD_STATE_EMPTY, None, 0, -1), name)

    def set_card_answer(self, name: str, command: str, answer: str, result: int = 0) -> None:
        """What the card on NAME answers to command; with a result, the exchange fails with it."""
        c, a = _bytes(command), _bytes(answer)
        self._named(self._dll.FakeCtl_SetCardAnswer(name.encode(), c, len(c), a, len(a), result), name)

    def stop_resource_manager(self) -> None:
        self._dll.FakeCtl_SetServiceRunning(0)

    def start_resource_manager(self) -> None:
        self._dll.FakeCtl_SetServiceRunning(1)

    def open_contexts(self) -> int:
        return self._dll.FakeCtl_OpenContextCount()

    def open_cards(self) -> int:
        return self._dll.FakeCtl_OpenCardCount()


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def threads() -> int:
    return len(os.listdir("/proc/self/task"))
