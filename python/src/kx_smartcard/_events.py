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
    """A card placed on a reader and identified, or taken away from it.

    ``card_id`` is the card's UID as upper-case hex, one blank between bytes (``"04 A1 6A 81"``),
    or None when the card was taken away; ``reader`` is the name of the reader, as in the log
    lines; ``present`` is True for a card placed, False for one taken away (made without it, it
    follows ``card_id``). A removal comes only where a card was there: an empty reader's first
    look is a log line alone. ``time`` is when the library reported it (local time,
    timezone-aware)."""

    time: datetime
    card_id: Optional[str]
    reader: str = ""
    present: bool = None  # type: ignore[assignment]  # None: from card_id

    def __post_init__(self) -> None:
        if self.present is None:
            object.__setattr__(self, "present", self.card_id is not None)


Event = Union[LogEvent, CardEvent]
