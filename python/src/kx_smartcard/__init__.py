"""kx_smartcard: the UID of every contactless card placed on any PC/SC reader, from Python.

A pure-Python binding (ctypes) of the KX_Smartcard library, which it loads at run time:
``libKX_Smartcard.so.1`` by the normal search (the Debian package ``libkx-smartcard1`` installs it)
or the path in the environment variable ``KX_SMARTCARD_LIBRARY``; on Windows the 64-bit
``KX_Smartcard.dll`` for a 64-bit Python. ::

    import kx_smartcard
    uid = kx_smartcard.wait_for_card(timeout=10.0)   # "04 A1 6A 81", or None when the time is up

    with kx_smartcard.Smartcard() as card:
        for event in card.events():
            if isinstance(event, kx_smartcard.CardEvent) and event.card_id:
                print(event.card_id)

    async with kx_smartcard.Smartcard() as card:     # asyncio
        async for event in card.aevents():
            ...

``python -m kx_smartcard`` prints every event, as the command-line host ``kxcard`` does.
"""

from ._errors import LibraryNotFound, NoResourceManager, SmartcardError, WrongThreadError
from ._events import CardErrorEvent, CardEvent, Event, LogEvent
from ._smartcard import Smartcard, wait_for_card

__version__ = "1.0.2"

__all__ = [
    "CardErrorEvent",
    "CardEvent",
    "Event",
    "LibraryNotFound",
    "LogEvent",
    "NoResourceManager",
    "Smartcard",
    "SmartcardError",
    "WrongThreadError",
    "wait_for_card",
]
