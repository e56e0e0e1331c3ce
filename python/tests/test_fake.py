"""The package in this process, on the fake resource manager, scripted through its controls:
events and their texts, the iterators, the thread rule, exceptions, the object's end."""

from __future__ import annotations

import _thread
import asyncio
import gc
import threading
import time
from datetime import datetime, timedelta
from typing import Callable, Dict, Iterator, List, Optional, Tuple

import pytest

import kx_smartcard
from conftest import UID, UID_ANSWER, WAIT_S, Ticker, card_id, collect, describe, logged, wait_until
from fakeworld import FakeWorld, open_descriptors, threads
from kx_smartcard import CardErrorEvent, CardEvent, LogEvent, Smartcard

READER = "Reader 0"
# Beyond Latin-1 and beyond the BMP: UTF-8 to the fake, UTF-16 (a surrogate pair) to the host.
FAR_READER = "Lesegerät 💳 01 00"


@pytest.fixture
def world() -> Iterator[FakeWorld]:
    fake = FakeWorld()
    yield fake
    gc.collect()
    assert fake.open_contexts() == 0, "a smartcard object was left running"


def started_with_reader(world: FakeWorld, card: Smartcard, name: str = READER) -> List[kx_smartcard.Event]:
    """Starts card with an empty reader; the events until the library has looked at it."""
    world.add_reader(name)
    card.start()
    # The first look at an empty reader is a change of its card state (unknown to no card),
    # which the library logs as a removal; no card was there, so it is no card event.
    return collect(card, logged(f"Card removed from {name}"))


# --- events ------------------------------------------------------------------------------------


def test_a_card_comes_and_goes_with_exact_texts_in_order(world: FakeWorld) -> None:
    with Smartcard() as card:
        assert describe(started_with_reader(world, card, FAR_READER)) == [
            "TSmartcard: SCardEstablishContext succeeded.",
            f"TSmartcard: Card state changed at {FAR_READER}",
            f"TSmartcard: Card State changed in {FAR_READER} to no card",
            f"TSmartcard: New reader found: {FAR_READER}",
            f"TSmartcard: Card removed from {FAR_READER}",
        ]
        world.insert_card(FAR_READER, uid_answer=UID_ANSWER)
        came = collect(card, card_id(UID))
        assert describe(came) == [
            f"TSmartcard: Card state changed at {FAR_READER}",
            f"TSmartcard: Card State changed in {FAR_READER} to available",
            f"TSmartcard: Card inserted in {FAR_READER}",
            f"TSmartcard: Card ID: {UID}",
            f"card id: {UID} on {FAR_READER}",
        ]
        world.remove_card(FAR_READER)
        went = collect(card, lambda e: isinstance(e, CardEvent))
        assert describe(went) == [
            f"TSmartcard: Card state changed at {FAR_READER}",
            f"TSmartcard: Card State changed in {FAR_READER} to no card",
            f"TSmartcard: Card removed from {FAR_READER}",
            f"card removed from {FAR_READER}",
        ]
        # The identifier is None, not ""; the ATR the one of the card that left.
        assert went[-1] == CardEvent(went[-1].time, None, FAR_READER, False, "3B 8F 80 01")
        assert came[-1] == CardEvent(came[-1].time, UID, FAR_READER, True, "3B 8F 80 01")
        assert (came[0].type, came[-1].type) == ("log", "card")
    times = [event.time for event in came + went]
    assert all(t.tzinfo is not None and t.utcoffset() is not None for t in times)
    assert times == sorted(times)
    assert abs(datetime.now().astimezone() - times[-1]) < timedelta(seconds=WAIT_S)


# --- card events, reader by reader --------------------------------------------------------------

Act = Callable[[FakeWorld], None]


def place(reader: str, uid: str) -> Act:
    return lambda world: world.insert_card(reader, uid_answer=uid + " 90 00")


def take(reader: str) -> Act:
    return lambda world: world.remove_card(reader)


def unplug(reader: str) -> Act:
    return lambda world: world.remove_reader(reader)


# (name, the readers at start with their cards' UIDs, the card events of the start, then each
# step with the card events it brings), card events written "READER +UID" or "READER -".
SCENES = [
    ("one reader", {"A": None}, [], [(place("A", "0A"), ["A +0A"]), (take("A"), ["A -"]), (place("A", "0C"), ["A +0C"])]),
    ("two readers", {"A": None, "B": None}, [], [(place("B", "0B"), ["B +0B"]), (place("A", "0A"), ["A +0A"])]),
    ("startup with empty readers", {"A": None, "B": None}, [], []),
    ("startup with a card on one reader", {"A": None, "B": "0B"}, ["B +0B"], []),
    ("a removal on one reader while the other holds a card", {"A": "0A", "B": "0B"}, ["A +0A", "B +0B"],
     [(take("A"), ["A -"]), (place("A", "0C"), ["A +0C"])]),
    ("a reader unplugged with its card", {"A": None, "B": "0B"}, ["B +0B"], [(unplug("B"), ["B -"])]),
]


def card_events(events: List[kx_smartcard.Event]) -> List[str]:
    return [f"{e.reader} +{e.card_id}" if e.present else f"{e.reader} -" for e in events if isinstance(e, CardEvent)]


@pytest.mark.parametrize("readers, at_start, steps", [scene[1:] for scene in SCENES], ids=[s[0] for s in SCENES])
def test_card_events_reader_by_reader(world: FakeWorld, readers: Dict[str, Optional[str]], at_start: List[str],
                                      steps: List[Tuple[Act, List[str]]]) -> None:
    for reader, uid in readers.items():
        world.add_reader(reader)
        if uid:
            place(reader, uid)(world)
    seen: List[kx_smartcard.Event] = []

    def until(card: Smartcard, done: Callable[[], bool]) -> None:
        for event in card.events(WAIT_S):
            seen.append(event)
            if done():
                return
        pytest.fail(f"not within {WAIT_S} s; came: {describe(seen)}")

    with Smartcard() as card:
        # Every reader looked at: an empty one's first look is logged as a removal, and is none.
        # The cards at the start are read at once, each on its own: their readers' order is open.
        looked = [f"TSmartcard: Card removed from {r}" for r, uid in readers.items() if not uid]
        until(card, lambda: sorted(card_events(seen)) == at_start and all(line in describe(seen) for line in looked))
        expected = card_events(seen)
        for act, brings in steps:
            act(world)
            expected += brings
            until(card, lambda: len(card_events(seen)) >= len(expected))
            assert card_events(seen) == expected
        seen += card.process_messages(0.3)  # nothing more comes
    assert card_events(seen) == expected


def test_events_are_frozen_dataclasses(world: FakeWorld) -> None:
    moment = datetime.now().astimezone()
    event = LogEvent(moment, "TSmartcard", "Card ID: 04")
    with pytest.raises(AttributeError):
        event.message = "other"  # type: ignore[misc]
    assert event == LogEvent(moment, "TSmartcard", "Card ID: 04")
    assert CardEvent(moment, None) != CardEvent(moment, UID)
    # Made as before the reader was named: present follows the identifier.
    assert (CardEvent(moment, UID).present, CardEvent(moment, None).present) == (True, False)


def test_a_card_without_uid_is_a_card_error_until_it_goes(world: FakeWorld) -> None:
    world.add_reader(READER)
    with Smartcard() as card:
        collect(card, logged(f"New reader found: {READER}"))
        world.set_card_answer(READER, "FF CA 00 00 00", "", result=0x80100016)
        world.insert_card(READER)
        came = collect(card, lambda e: isinstance(e, CardErrorEvent) and not e.retrying)
        errors = [e for e in came if isinstance(e, CardErrorEvent)]
        assert not any(isinstance(e, CardEvent) for e in came)
        assert errors[-1].type == "card_error"
        assert (errors[-1].reader, errors[-1].atr, errors[-1].sw) == (READER, "3B 8F 80 01", None)
        # The library says why where it tells the read's outcome.
        assert (errors[-1].reason, errors[-1].result) in (("read_failed", "0x80100016"), ("unknown", None))
        world.remove_card(READER)
        went = collect(card, lambda e: isinstance(e, CardEvent))
        assert went[-1] == CardEvent(went[-1].time, None, READER, False, "3B 8F 80 01")


def test_a_card_already_there_is_identified(world: FakeWorld) -> None:
    world.add_reader(READER)
    world.insert_card(READER, uid_answer="01 02 03 04 05 06 07 90 00")
    with Smartcard() as card:
        came = collect(card, lambda e: isinstance(e, CardEvent))
    assert came[-1].card_id == "01 02 03 04 05 06 07"
    assert f"TSmartcard: Card ID: 01 02 03 04 05 06 07" in describe(came)


def test_events_ends_after_its_timeout(world: FakeWorld) -> None:
    with Smartcard() as card:
        started_with_reader(world, card)
        begin = time.monotonic()
        assert list(card.events(timeout=0.5)) == []
        assert 0.5 <= time.monotonic() - begin < 0.5 + WAIT_S / 4


def test_events_waiting_between_two_loops_are_not_lost(world: FakeWorld) -> None:
    world.add_reader(READER)
    world.insert_card(READER, uid_answer=UID_ANSWER)
    with Smartcard() as card:
        first = next(iter(card.events(WAIT_S)))
        assert describe([first]) == ["TSmartcard: SCardEstablishContext succeeded."]
        time.sleep(0.3)  # no messages run meanwhile: nothing comes, nothing is lost
        rest = collect(card, card_id(UID))
    assert f"TSmartcard: New reader found: {READER}" in describe(rest)


def test_without_the_service_the_events_wait_for_it(world: FakeWorld) -> None:
    world.add_reader(READER)
    world.insert_card(READER, uid_answer=UID_ANSWER)
    world.stop_resource_manager()
    card = Smartcard()
    assert (card.resource_manager_reached, card.resource_manager_installed) == (None, None)
    with card:
        assert describe(card.events(0.3)) == ["TSmartcard: SCardEstablishContext failed."]  # then the wait
        assert (card.resource_manager_reached, card.resource_manager_installed) == (False, True)
        world.start_resource_manager()
        seen = collect(card, card_id(UID))
        assert describe(seen)[0] == "TSmartcard: SCardEstablishContext succeeded."
        assert card.resource_manager_reached is True


def test_several_objects_on_one_thread_each_get_their_events(world: FakeWorld) -> None:
    world.add_reader(READER)
    world.insert_card(READER, uid_answer=UID_ANSWER)
    with Smartcard() as first, Smartcard() as second:
        # Running the messages for one runs them for both; each keeps its own events.
        from_first = collect(first, card_id(UID))
        from_second = collect(second, card_id(UID), timeout=0.1)  # all there already
        # The one that reads the card first holds it shared, which the other may see.
        def alike(events: list) -> list:
            return [line.replace(" to shared", " to available") for line in describe(events)]

        assert alike(from_first) == alike(from_second)


def test_process_messages_and_fileno_for_a_loop_of_ones_own(world: FakeWorld) -> None:
    import selectors

    world.add_reader(READER)
    world.insert_card(READER, uid_answer=UID_ANSWER)
    seen: List[kx_smartcard.Event] = []
    with Smartcard() as card, selectors.DefaultSelector() as selector:
        selector.register(card.fileno(), selectors.EVENT_READ)
        end = time.monotonic() + WAIT_S
        while not any(card_id(UID)(e) for e in seen) and time.monotonic() < end:
            if selector.select(timeout=0.5):
                seen += card.process_messages()
    assert card_id(UID)(seen[-1])
    assert describe(seen)[0] == "TSmartcard: SCardEstablishContext succeeded."


# --- wait_for_card -------------------------------------------------------------------------------


def test_wait_for_card_with_a_card(world: FakeWorld) -> None:
    world.add_reader(READER)
    world.insert_card(READER, uid_answer=UID_ANSWER)
    assert kx_smartcard.wait_for_card(timeout=WAIT_S) == UID


def test_wait_for_card_with_a_card_placed_while_it_waits(world: FakeWorld) -> None:
    world.add_reader(READER)
    world.set_card_answer(READER, "FF CA 00 00 00", UID_ANSWER)
    placing = threading.Timer(0.5, world.insert_card, args=(READER,))
    placing.start()
    try:
        assert kx_smartcard.wait_for_card(timeout=WAIT_S) == UID
    finally:
        placing.join()


@pytest.mark.parametrize("reader", [False, True])
def test_wait_for_card_without_a_card_gives_none_in_time(world: FakeWorld, reader: bool) -> None:
    if reader:
        world.add_reader(READER)
    begin = time.monotonic()
    assert kx_smartcard.wait_for_card(timeout=0.8) is None
    assert 0.8 <= time.monotonic() - begin < 0.8 + WAIT_S / 4


def test_wait_for_card_waits_for_the_service(world: FakeWorld) -> None:
    world.add_reader(READER)
    world.insert_card(READER, uid_answer=UID_ANSWER)
    world.stop_resource_manager()
    assert kx_smartcard.wait_for_card(timeout=0.8) is None  # the time is up: no error, the service may come
    starting = threading.Timer(0.5, world.start_resource_manager)
    starting.start()
    try:
        assert kx_smartcard.wait_for_card(timeout=WAIT_S) == UID
    finally:
        starting.join()


# --- asyncio -------------------------------------------------------------------------------------


def test_aevents_lets_other_tasks_run(world: FakeWorld) -> None:
    world.add_reader(READER)
    world.set_card_answer(READER, "FF CA 00 00 00", UID_ANSWER)

    async def main() -> List[kx_smartcard.Event]:
        async def place() -> None:
            await asyncio.sleep(0.5)
            world.insert_card(READER)

        ticker = Ticker()
        placing = asyncio.create_task(place())
        seen: List[kx_smartcard.Event] = []
        async with Smartcard() as card:
            async for event in card.aevents(timeout=WAIT_S):
                seen.append(event)
                if card_id(UID)(event):
                    break
        await placing
        ticks = ticker.stop()
        assert ticks >= 20, f"the loop was held up: {ticks} ticks of 10 ms in {len(seen)} events"
        return seen

    seen = asyncio.run(main())
    assert describe(seen)[-2:] == [f"TSmartcard: Card ID: {UID}", f"card id: {UID} on {READER}"]


def test_aevents_of_two_objects_in_one_loop_and_its_timeout(world: FakeWorld) -> None:
    world.add_reader(READER)
    world.insert_card(READER, uid_answer=UID_ANSWER)

    async def first_card(card: Smartcard) -> Optional[str]:
        async for event in card.aevents(timeout=WAIT_S):
            if isinstance(event, CardEvent):
                return event.card_id
        return None

    async def main() -> None:
        async with Smartcard() as one, Smartcard() as two:
            assert await asyncio.gather(first_card(one), first_card(two)) == [UID, UID]
            begin = asyncio.get_running_loop().time()
            assert [e async for e in one.aevents(timeout=0.5)] == []
            assert asyncio.get_running_loop().time() - begin >= 0.5

    asyncio.run(main())


# --- the thread rule ---------------------------------------------------------------------------


def in_thread(function, *args):  # type: ignore[no-untyped-def]
    """What function(*args) returned or raised on another thread."""
    result: list = []

    def body() -> None:
        try:
            result.append(("value", function(*args)))
        except BaseException as error:
            result.append(("error", error))

    thread = threading.Thread(target=body, name="other thread")
    thread.start()
    thread.join(WAIT_S)
    assert result, "the other thread did not end"
    return result[0]


def test_another_thread_is_refused_with_a_message_that_says_so(world: FakeWorld) -> None:
    world.add_reader(READER)
    with Smartcard() as card:
        iterator = card.events(WAIT_S)
        calls = {"start": card.start, "close": card.close, "events": card.events, "aevents": card.aevents,
                 "process_messages": card.process_messages, "fileno": card.fileno, "next": lambda: next(iterator)}
        for name, call in calls.items():
            kind, error = in_thread(call)
            assert kind == "error" and isinstance(error, kx_smartcard.WrongThreadError), name
            assert "MainThread" in str(error) and "other thread" in str(error), str(error)
        # The object is untouched and goes on working on its own thread.
        assert not card.closed
        assert describe([next(iterator)]) == ["TSmartcard: SCardEstablishContext succeeded."]


def test_an_object_of_another_thread_works_there(world: FakeWorld) -> None:
    world.add_reader(READER)
    world.insert_card(READER, uid_answer=UID_ANSWER)
    assert in_thread(kx_smartcard.wait_for_card, WAIT_S) == ("value", UID)


# --- exceptions and the end of the object --------------------------------------------------------


class UserError(Exception):
    pass


def test_an_exception_of_the_users_code_goes_on_to_it_and_the_object_is_freed(world: FakeWorld) -> None:
    world.add_reader(READER)
    world.insert_card(READER, uid_answer=UID_ANSWER)
    with pytest.raises(UserError, match="from the loop"):
        with Smartcard() as card:
            for event in card.events(WAIT_S):
                if isinstance(event, CardEvent):
                    raise UserError("from the loop")
    assert card.closed
    assert world.open_contexts() == 0 and world.open_cards() == 0  # Free released everything
    with pytest.raises(kx_smartcard.SmartcardError, match="closed"):
        card.events()


def test_an_exception_inside_the_loop_leaves_the_object_working(world: FakeWorld) -> None:
    world.add_reader(READER)
    world.set_card_answer(READER, "FF CA 00 00 00", UID_ANSWER)
    with Smartcard() as card:
        with pytest.raises(UserError):
            for event in card.events(WAIT_S):
                raise UserError()
        world.insert_card(READER)
        assert card_id(UID)(collect(card, card_id(UID))[-1])


def test_ctrl_c_while_waiting_ends_the_loop_and_frees_the_object(world: FakeWorld) -> None:
    world.add_reader(READER)
    interrupt = threading.Timer(0.5, _thread.interrupt_main)
    with pytest.raises(KeyboardInterrupt):
        with Smartcard() as card:
            interrupt.start()
            for event in card.events(WAIT_S):
                pass
    interrupt.join()
    assert card.closed
    assert world.open_contexts() == 0


def test_an_exception_in_a_callback_never_reaches_the_library(world: FakeWorld, monkeypatch: pytest.MonkeyPatch,
                                                              capfd: pytest.CaptureFixture[str]) -> None:
    # As if Ctrl+C came while a callback ran: the exception waits for the library's call to
    # return, then goes on to the caller; the library carries on.
    world.add_reader(READER)
    real_log = Smartcard._log
    raised: List[str] = []

    def log(self: Smartcard, sender: str, message: str) -> None:
        if message.startswith("New reader found") and not raised:
            raised.append(message)
            raise KeyboardInterrupt
        real_log(self, sender, message)

    monkeypatch.setattr(Smartcard, "_log", log)
    with Smartcard() as card:
        with pytest.raises(KeyboardInterrupt):
            for event in card.events(WAIT_S):
                pass
        assert raised
        world.insert_card(READER, uid_answer=UID_ANSWER)
        assert card_id(UID)(collect(card, card_id(UID))[-1])
    assert "Exception ignored" not in capfd.readouterr().err


def test_close_is_idempotent_and_a_closed_object_refuses_everything(world: FakeWorld) -> None:
    card = Smartcard()
    card.start()
    card.close()
    card.close()
    for call in (card.start, card.events, card.aevents, card.process_messages, card.fileno):
        with pytest.raises(kx_smartcard.SmartcardError, match="closed"):
            call()


def test_events_before_start_is_refused(world: FakeWorld) -> None:
    card = Smartcard()
    with pytest.raises(kx_smartcard.SmartcardError, match="not started"):
        card.events()
    card.close()


def test_an_object_dropped_without_close_is_freed(world: FakeWorld) -> None:
    world.add_reader(READER)
    card = Smartcard()
    card.start()
    assert world.open_contexts() > 0
    del card
    gc.collect()
    assert world.open_contexts() == 0


def test_a_thousand_objects_leave_descriptors_and_threads_as_they_were(world: FakeWorld) -> None:
    world.add_reader(READER)
    world.insert_card(READER, uid_answer=UID_ANSWER)
    # Counted before any object: a freed object's monitor may still be ending when Free returns.
    thread_count = threads()
    with Smartcard() as card:  # the thread's message queue is made once, with its descriptors
        collect(card, card_id(UID))
    descriptors = open_descriptors()
    for i in range(1000):
        with Smartcard() as card:
            card.process_messages(0)
        if i % 100 == 0:  # now and then one that runs until the card is identified
            with Smartcard() as card:
                collect(card, card_id(UID))
    assert open_descriptors() == descriptors
    # Each freed object's monitor ends by itself; on a loaded 2-core machine that queue takes a while.
    wait_until("the monitor threads end", lambda: threads() == thread_count, timeout=30)
    assert world.open_contexts() == 0 and world.open_cards() == 0


def test_objects_on_threads_that_end_leave_nothing(world: FakeWorld) -> None:
    world.add_reader(READER)
    descriptors, thread_count = open_descriptors(), threads()

    def cycle() -> None:
        with Smartcard() as card:
            collect(card, logged(f"New reader found: {READER}"))

    for _ in range(20):
        assert in_thread(cycle) == ("value", None)
    wait_until("the threads end", lambda: threads() == thread_count, timeout=10)
    assert open_descriptors() == descriptors  # each thread's message queue went with it
