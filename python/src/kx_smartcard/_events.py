"""What the library reports: log lines and card identifiers."""

from __future__ import annotations

from dataclasses import dataclass
from datetime import datetime
from typing import Optional, Union


@dataclass(frozen=True)
class LogEvent:
    """One log line of the library.

    ``time`` is when the library reported it (local time, timezone-aware); ``sender`` is always
    ``"TSmartcard"``; ``message`` is the line, e.g. ``"Card ID: 04 A1 6A 81"`` (the host guide
    lists every line)."""

    time: datetime
    sender: str
    message: str


@dataclass(frozen=True)
class CardEvent:
    """A card identifier: ``card_id`` is the card's UID as upper-case hex, one blank between
    bytes (``"04 A1 6A 81"``), or None when a card was taken away (the LogEvent before it names
    the reader). ``time`` is when the library reported it (local time, timezone-aware)."""

    time: datetime
    card_id: Optional[str]


Event = Union[LogEvent, CardEvent]
