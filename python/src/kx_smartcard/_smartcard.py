"""The smartcard object: one library object, its callbacks, and its events as iterators."""

from __future__ import annotations

import asyncio
import ctypes
import itertools
import threading
import time
import warnings
import weakref
from collections import deque
from dataclasses import replace
from datetime import datetime
from types import TracebackType
from typing import (AsyncGenerator, AsyncIterator, Callable, Deque, Dict, Generator, Iterator, List, Optional, Tuple,
                    Type)

from . import _native
from ._errors import NoResourceManager, SmartcardError, WrongThreadError
from ._events import CardErrorEvent, CardEvent, Event, LogEvent

CONTEXT_SUCCEEDED = "SCardEstablishContext succeeded."
CONTEXT_FAILED = "SCardEstablishContext failed."

# --- the callbacks --------------------------------------------------------------------------------
#
# One pair of C entry points for every object, made once and never freed, so the library can
# never call code that is gone. Data is the object's number, not a Python pointer: a call for an
# object that has died finds no entry and is dropped.

_cards: "weakref.WeakValueDictionary[int, Smartcard]" = weakref.WeakValueDictionary()
_numbers = itertools.count(1)


class _ThreadState(threading.local):
    """Per thread: how deep it is in a library call that may call back, the first exception a
    callback caught (raised again once the call returned), and objects whose Free had to wait
    until then (the library forbids Free inside its callbacks)."""

    def __init__(self) -> None:
        self.depth = 0
        self.error: Optional[BaseException] = None
        self.to_free: List[_native.CardPointer] = []
        self.watches: Dict[asyncio.AbstractEventLoop, _Watch] = {}


_state = _ThreadState()


def _keep(error: BaseException) -> None:
    if _state.error is None:
        _state.error = error


def _on_log(data: Optional[int], sender: Optional[int], message: Optional[int]) -> None:
    try:
        card = _cards.get(data or 0)
        if card is not None:
            card._log(_native.bstr_text(sender), _native.bstr_text(message))
    except BaseException as error:  # no Python exception may travel into the library
        _keep(error)


def _on_event(data: Optional[int], record: "ctypes._Pointer[_native.EventRecord]") -> None:
    try:
        card = _cards.get(data or 0)
        if card is not None:
            card._event(record.contents)
    except BaseException as error:
        _keep(error)


_on_log_code = _native.LogCallbackCode(_on_log)
_on_event_code = _native.EventCallbackCode(_on_event)


def _call(function: Callable[..., object], *args: object) -> None:
    """Calls into the library where it may call back; afterwards frees what waited for that and
    raises what a callback caught (Ctrl+C, say)."""
    _state.depth += 1
    try:
        function(*args)
    finally:
        _state.depth -= 1
        if _state.depth == 0:
            while _state.to_free:
                _free(_state.to_free.pop())
    error, _state.error = _state.error, None
    if error is not None:
        raise error


def _free(card: _native.CardPointer) -> None:
    if _state.depth > 0:
        _state.to_free.append(card)
    else:
        card.contents.lpVtbl.contents.Free(card)


# --- asyncio ---------------------------------------------------------------------------------------


class _Watch:
    """A running loop's reader on the thread's message descriptor, shared by every waiting
    Smartcard of the thread (they share the descriptor): when it polls readable, the messages
    run (each object's callbacks queue its events) and every waiter wakes."""

    def __init__(self, loop: asyncio.AbstractEventLoop, pump: _native.MessagePump, fd: int) -> None:
        self._loop = loop
        self._pump = pump
        self._fd = fd
        self._waiters: Set["asyncio.Future[None]"] = set()

    def wait(self) -> "asyncio.Future[None]":
        future = self._loop.create_future()
        if not self._waiters:
            self._loop.add_reader(self._fd, self._ready)  # NotImplementedError: no such loop
        self._waiters.add(future)
        return future

    def done(self, future: "asyncio.Future[None]") -> None:
        self._waiters.discard(future)
        if not self._waiters:
            self._loop.remove_reader(self._fd)
            if _state.watches.get(self._loop) is self:
                del _state.watches[self._loop]

    def _ready(self) -> None:
        error: Optional[Exception] = None
        try:
            _call(self._pump.process)
        except Exception as caught:  # KeyboardInterrupt and SystemExit stop the loop, as asyncio does
            error = caught
        for future in list(self._waiters):
            if not future.done():
                if error is None:
                    future.set_result(None)
                else:
                    future.set_exception(error)


async def _wait_async(pump: _native.MessagePump, timeout: Optional[float]) -> None:
    """Waits in the running loop until the thread's messages ran, or timeout seconds passed."""
    loop = asyncio.get_running_loop()
    fd = pump.fileno()
    if fd is not None:
        watch = _state.watches.get(loop) or _Watch(loop, pump, fd)
        try:
            future = watch.wait()
        except NotImplementedError:
            pass  # a loop without readers (Windows' proactor): fall through to polling
        else:
            _state.watches[loop] = watch
            try:
                await asyncio.wait_for(future, timeout)
            except asyncio.TimeoutError:
                pass
            finally:
                watch.done(future)
            return
    # Without a descriptor (Windows) the loop looks at the messages every 20 ms.
    await asyncio.sleep(0.02 if timeout is None else min(0.02, timeout))
    _call(pump.process)


def _read_error(record: _native.EventRecord, now: datetime, reader: str, atr: str) -> Optional[CardErrorEvent]:
    """The card error an insertion's read makes, if it is one. An insertion whose outcome the
    library does not tell is none yet: its UID may follow at once, or its card error at the end."""
    if not record.covers("Retrying"):
        return None
    retrying = record.Retrying != 0
    if record.Read == _native.READ_NO_DATA:
        sw = f"{record.SW12 >> 8:02X} {record.SW12 & 0xFF:02X}"
        return CardErrorEvent(now, reader, "no_uid", retrying, sw=sw, atr=atr)
    if record.Read == _native.READ_FAILED:
        return CardErrorEvent(now, reader, "read_failed", retrying, result=f"0x{record.Result:08X}", atr=atr)
    return None


# --- the object ------------------------------------------------------------------------------------


class Smartcard:
    """One smartcard object of the library: it reports every reader and card event of the
    machine's PC/SC readers, and every card's UID.

    Making it loads the library (:class:`LibraryNotFound` when it is missing) and makes the
    library's object; :meth:`start` starts it and :meth:`close` ends it (the library's ``Free``).
    As a context manager, sync or async, it starts on entering and closes on leaving, also on
    an exception or Ctrl+C::

        with kx_smartcard.Smartcard() as card:
            for event in card.events():
                if isinstance(event, kx_smartcard.CardEvent) and event.card_id:
                    print(event.card_id)

    Events arrive only while the thread's messages run: :meth:`events`, :meth:`aevents`,
    :meth:`process_messages` run them. The object belongs to the thread that made it: every
    call from another thread raises :class:`WrongThreadError`. Several objects may live on one
    thread; running the messages for one runs them for all, and each keeps its own events.
    """

    def __init__(self) -> None:
        library = _native.load()
        self._owner = threading.get_ident()
        self._owner_name = threading.current_thread().name
        self._pump = library.pump
        self._pending: Deque[Event] = deque()
        # The readers a card was placed on and not taken from: its ATR, and its card error if it has one.
        self._cards_on: Dict[str, Tuple[str, Optional[CardErrorEvent]]] = {}
        self._reached: Optional[bool] = None
        self._installed: Optional[bool] = None
        self._started = False
        self._card: Optional[_native.CardPointer] = None
        self._number = next(_numbers)
        card = _native.InterfacePointer()
        library.make_smartcard(ctypes.byref(card))
        if not card:
            raise SmartcardError("KX_SmartcardIntf made no smartcard object")
        self._card = card
        _cards[self._number] = self
        table = card.contents.lpVtbl.contents
        table.SetLogCallback(card, _native.LogCallback(_on_log_code, self._number))
        # Card events come from the event records, which name the reader.
        if library.set_event_callback(card, _on_event_code, self._number) != 0:
            raise SmartcardError("KX_SetEventCallback refused the new smartcard object")

    # --- life ---

    def start(self) -> None:
        """Starts the object: it logs at once whether the resource manager was reached
        (``SCardEstablishContext succeeded.`` or ``... failed.``); events follow while the
        thread's messages run. A second call does nothing."""
        card = self._open()
        if not self._started:
            self._started = True
            _call(card.contents.lpVtbl.contents.Start, card)

    def close(self) -> None:
        """Ends the object (the library's ``Free``): no event comes after it. Events not yet
        taken are dropped. Closing a closed object does nothing."""
        if self._card is None:
            return
        self._check_thread()
        card, self._card = self._card, None
        _cards.pop(self._number, None)
        self._pending.clear()
        _free(card)

    @property
    def closed(self) -> bool:
        return self._card is None

    @property
    def resource_manager_reached(self) -> Optional[bool]:
        """Whether the PC/SC resource manager was reached; None before :meth:`start`. False
        after a start without it: the library then waits for its service (pcscd, the Smart Card
        service) and reports its readers once it runs, when this becomes True; unless it is not
        installed (:attr:`resource_manager_installed`)."""
        return self._reached

    @property
    def resource_manager_installed(self) -> Optional[bool]:
        """Whether :meth:`start` found the PC/SC resource manager's library (pcsc-lite, winscard);
        None before it. After False nothing will come: :meth:`events` and :meth:`aevents` end."""
        return self._installed

    def __enter__(self) -> "Smartcard":
        self.start()
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.close()

    async def __aenter__(self) -> "Smartcard":
        self.start()
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                        trace: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        card = getattr(self, "_card", None)
        if card is None:
            return
        try:
            if threading.get_ident() == self._owner:
                self._card = None
                _free(card)
            else:
                warnings.warn(f"a Smartcard of thread {self._owner_name!r} was not closed; it cannot be freed "
                              f"from another thread and stays", ResourceWarning, stacklevel=2)
        except Exception:  # late in the interpreter's shutdown
            pass

    def __repr__(self) -> str:
        state = "closed" if self._card is None else "started" if self._started else "not started"
        return f"<kx_smartcard.Smartcard {state}, thread {self._owner_name!r}>"

    # --- events ---

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The events as they come, running the library's messages on this thread while it
        waits for the next: :class:`LogEvent` for each log line, :class:`CardEvent` for each
        card identified on a reader, and for each taken away where one was placed (``present``
        False, ``card_id`` None), :class:`CardErrorEvent` for a card that lies on a reader
        without a UID. Each has its ``type``: ``"log"``, ``"card"``, ``"card_error"``.

        It ends after ``timeout`` seconds (None: never), or after the start's failure event when
        the resource manager is not installed. Installed but not running, its service is waited
        for: the events of a start follow once it runs. An exception of the code that takes the events goes on to
        it, and leaves the object as it is."""
        self._running()
        return _Events(self, self._events(None if timeout is None else time.monotonic() + timeout))

    def _look(self, deadline: Optional[float],
              now: Callable[[], float]) -> Optional[Tuple[Optional[Event], Optional[float]]]:
        """One look of an event iteration, shared by :meth:`events` and :meth:`aevents`: (the next
        event, None); (None, how long to run messages before the next look, None for no limit);
        or None when the iteration ends (no resource manager installed, or ``deadline`` on
        ``now``'s clock passed)."""
        self._open()
        if self._pending:
            return self._pending.popleft(), None
        if self._installed is False:
            return None
        if deadline is None:
            return None, None
        wait = deadline - now()
        return (None, wait) if wait > 0 else None

    def _events(self, deadline: Optional[float]) -> Generator[Event, None, None]:
        while (look := self._look(deadline, time.monotonic)) is not None:
            event, wait = look
            if event is not None:
                yield event
            else:
                _call(self._pump.run, wait)

    def aevents(self, timeout: Optional[float] = None) -> AsyncIterator[Event]:
        """:meth:`events` for asyncio: the running loop watches the library's descriptor of this
        thread (on Windows it looks at the thread's messages every 20 ms), so other tasks run
        while it waits. Ends as :meth:`events` does."""
        self._running()
        return _AsyncEvents(self, self._aevents(timeout))

    async def _aevents(self, timeout: Optional[float]) -> AsyncGenerator[Event, None]:
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while (look := self._look(deadline, loop.time)) is not None:
            event, wait = look
            if event is not None:
                yield event
            else:
                await _wait_async(self._pump, wait)

    def process_messages(self, timeout: Optional[float] = 0) -> List[Event]:
        """Runs the library's messages of this thread, waiting up to ``timeout`` seconds for
        something to be due (0: no wait; None: no limit), and returns the events that came
        (those not taken by an iterator yet included). For a loop of one's own, e.g. on
        :meth:`fileno` polling readable."""
        self._running()
        _call(self._pump.run, timeout)
        events = list(self._pending)
        self._pending.clear()
        return events

    def fileno(self) -> int:
        """POSIX: the library's descriptor of this thread, readable while messages are due
        (``KX_MessageFd``): add it to a selector and call :meth:`process_messages` when it is
        readable. It belongs to the library: do not close it. Not on Windows."""
        self._open()
        fd = self._pump.fileno()
        if fd is None:
            raise SmartcardError("Windows has no message descriptor: the library's messages are the thread's window messages")
        return fd

    # --- the callbacks' side ---

    def _log(self, sender: str, message: str) -> None:
        if message == CONTEXT_SUCCEEDED:
            self._reached = self._installed = True
        elif message == CONTEXT_FAILED:
            self._reached = False
            self._installed = _native.resource_manager_loaded()
        self._pending.append(LogEvent(datetime.now().astimezone(), sender, message))

    def _event(self, record: _native.EventRecord) -> None:
        """The events of a record: a card identified, one taken away where it was placed (also
        with its reader; an empty reader's first look is none), or a card without UID: an
        insertion whose read found none, or a card the library gave up (for the reason its
        insertion said, if it said one)."""
        kind, reader, now = record.Kind, _native.bstr_text(record.Reader), datetime.now().astimezone()
        atr = _native.hex_text(record.ATR, record.ATRLength)
        if kind == _native.CARD_INSERTED:
            error = _read_error(record, now, reader, atr)
            self._cards_on[reader] = (atr, error)
            if error is not None:
                self._pending.append(error)
        elif kind == _native.CARD_ID:
            atr = atr or self._cards_on.get(reader, ("", None))[0]
            self._cards_on[reader] = (atr, None)
            self._pending.append(CardEvent(now, _native.bstr_text(record.CardID), reader, True, atr))
        elif kind == _native.CARD_ERROR:
            atr, known = self._cards_on.get(reader, ("", None))
            error = (replace(known, time=now, retrying=False) if known is not None else
                     CardErrorEvent(now, reader, "unknown", atr=atr))
            self._cards_on[reader] = (atr, error)
            self._pending.append(error)
        elif kind in (_native.CARD_REMOVED, _native.READER_REMOVED) and reader in self._cards_on:
            atr, _ = self._cards_on.pop(reader)
            self._pending.append(CardEvent(now, None, reader, False, atr))

    # --- checks ---

    def _check_thread(self) -> None:
        if threading.get_ident() != self._owner:
            raise WrongThreadError(
                f"this Smartcard belongs to the thread that made it ({self._owner_name!r}), not to "
                f"{threading.current_thread().name!r}: the library runs it and calls back on that thread "
                f"only. Make one Smartcard per thread.")

    def _open(self) -> _native.CardPointer:
        self._check_thread()
        if self._card is None:
            raise SmartcardError("this Smartcard is closed")
        return self._card

    def _running(self) -> None:
        self._open()
        if not self._started:
            raise SmartcardError("this Smartcard is not started: call start(), or use it in a with statement")


class _Events(Iterator[Event]):
    """The iterator of :meth:`Smartcard.events`. A call from another thread is refused before
    it reaches the generator, which an exception would end for its own thread too."""

    def __init__(self, card: Smartcard, generator: Generator[Event, None, None]) -> None:
        self._card = card
        self._generator = generator

    def __iter__(self) -> "_Events":
        return self

    def __next__(self) -> Event:
        self._card._check_thread()
        return next(self._generator)

    def close(self) -> None:
        self._generator.close()


class _AsyncEvents(AsyncIterator[Event]):
    """The iterator of :meth:`Smartcard.aevents`, refusing other threads as :class:`_Events`."""

    def __init__(self, card: Smartcard, generator: AsyncGenerator[Event, None]) -> None:
        self._card = card
        self._generator = generator

    def __aiter__(self) -> "_AsyncEvents":
        return self

    async def __anext__(self) -> Event:
        self._card._check_thread()
        return await self._generator.__anext__()

    async def aclose(self) -> None:
        await self._generator.aclose()


def wait_for_card(timeout: Optional[float] = None) -> Optional[str]:
    """Waits for a card on any reader and returns its UID (``"04 A1 6A 81"``), or None when
    ``timeout`` seconds (None: no limit) passed without one. A card already on a reader counts,
    and so does one placed once the resource manager's service, not running yet, has come.
    Raises :class:`NoResourceManager` at once when the PC/SC resource manager is not installed,
    as no card would ever come."""
    with Smartcard() as card:
        for event in card.events(timeout):
            if isinstance(event, CardEvent) and event.card_id:
                return event.card_id
        if card.resource_manager_installed is False:
            raise NoResourceManager(no_resource_manager_text())
    return None


def _resource_manager_hint() -> str:
    return ("is the Smart Card service (SCardSvr) running?" if _native.WINDOWS else
            "is pcscd running, and are pcscd and libpcsclite1 installed (Debian: apt-get install pcscd libpcsclite1)?")


def no_resource_manager_text() -> str:
    return f"no PC/SC resource manager was found: {_resource_manager_hint()}"


def waiting_for_service_text() -> str:
    return f"waiting for the PC/SC service: {_resource_manager_hint()}"
