"""What the library reports: log lines, card identifiers and cards without one. Each event's
``type`` is the one of kxcard's JSON objects: ``"log"``, ``"card"``, ``"card_error"``."""

from __future__ import annotations

from dataclasses import dataclass
from datetime import datetime
from typing import ClassVar, Optional, Union


@dataclass(frozen=True)
class LogEvent:
    """One log line of the library.

    ``time`` is when the library reported it (local time, timezone-aware); ``sender`` is always
    ``"TSmartcard"``; ``message`` is the line, e.g. ``"Card ID: 04 A1 6A 81"`` (the host guide
    lists every line)."""

    type: ClassVar[str] = "log"
    time: datetime
    sender: str
    message: str


@dataclass(frozen=True)
class CardEvent:
    """A card placed on a reader and identified, or taken away from it.

    ``card_id`` is the card's UID as upper-case hex, one blank between bytes (``"04 A1 6A 81"``),
    or None when the card was taken away; ``reader`` is the name of the reader, as in the log
    lines; ``present`` is True for a card placed, False for one taken away (made without it, it
    follows ``card_id``). A removal comes only where a card was there: an empty reader's first
    look is a log line alone. ``atr`` is the card's ATR as hex text like ``card_id``
    (``"3B 8F 80 01 ..."``); for a removal the ATR of the card that left, or ``""`` where it is
    not known. ``time`` is when the library reported it (local time, timezone-aware)."""

    type: ClassVar[str] = "card"
    time: datetime
    card_id: Optional[str]
    reader: str = ""
    present: bool = None  # type: ignore[assignment]  # None: from card_id
    atr: str = ""

    def __post_init__(self) -> None:
        if self.present is None:
            object.__setattr__(self, "present", self.card_id is not None)


@dataclass(frozen=True)
class CardErrorEvent:
    """A card that lies on ``reader`` and has no UID (yet): ``reason`` is ``"no_uid"`` (it
    answered the status word ``sw`` alone, ``"6A 81"``), ``"read_failed"`` (connecting to it or
    the exchange failed with the PC/SC ``result``, ``"0x80100069"``) or ``"unknown"``;
    ``retrying`` is True while the library reads it again as long as it lies there. If it is read
    later, a :class:`CardEvent` with ``present`` True follows; its removal is the usual
    :class:`CardEvent` with ``present`` False. ``atr`` as in :class:`CardEvent`."""

    type: ClassVar[str] = "card_error"
    time: datetime
    reader: str
    reason: str
    retrying: bool = False
    sw: Optional[str] = None
    result: Optional[str] = None
    atr: str = ""


Event = Union[LogEvent, CardEvent, CardErrorEvent]
