/*
 * Pins down how TPCSCEventList queues card and reader events and hands them to its handlers, one
 * per ProcessEvent. Events go in through the list's Async methods, and a spy bound to the handler
 * slots logs what comes out as short strings, which the tests compare tick by tick. The rules
 * checked are that an event is dropped when the next one queued for the same reader repeats it,
 * and that a ProcessEvent made inside a card-insert delivery lets only removals out. Further tests
 * cover handlers that throw, empty slots and destruction of a filled queue. At the end a random
 * run compares the list with a simple model of the drop rule.
 */
#include "events/LX_Events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kx {
namespace {

// Cuts each UTF-16 unit down to one char, which is right only for ASCII, as in the reader names
// used here.
std::string Narrow(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

// The names are parts of the expected log strings and also serve as names of parameterized tests,
// where GoogleTest takes only letters, digits and underscores.
const char *KindName(TEventType Kind) {
  switch (Kind) {
    case evCardInsert: return "insert";
    case evCardRemove: return "remove";
    case evCardError: return "error";
    case evReaderFound: return "found";
    case evReaderRemoved: return "removed";
    case evCardID: return "id";
    case evNone: break;
  }
  return "none";
}

// Records every delivery as "kind reader [ATR]" and runs an optional action inside it.
class TDeliverySpy {
 public:
  // The slots keep a pointer to this object, so the spy must stay at its address and outlive every
  // delivery the list makes.
  explicit TDeliverySpy(TPCSCEventList &List) {
    List.SetOnCardInsert(TPCSCCardInsertProc::Bind<&TDeliverySpy::CardInsert>(this));
    List.SetOnCardRemove(TPCSCCardRemoveProc::Bind<&TDeliverySpy::CardRemove>(this));
    List.SetOnCardError(TPCSCCardErrorProc::Bind<&TDeliverySpy::CardError>(this));
    List.SetOnReaderFound(TPCSCReaderFoundProc::Bind<&TDeliverySpy::ReaderFound>(this));
    List.SetOnReaderRemoved(TPCSCReaderRemovedProc::Bind<&TDeliverySpy::ReaderRemoved>(this));
  }

  std::vector<std::string> Log;
  // Runs inside the delivery of the given kind, once, after it is logged.
  TEventType ActOn = evNone;
  std::function<void()> Action;

 private:
  void Record(TEventType Kind, const std::u16string &ReaderName, const std::u16string &ATR = u"") {
    Log.push_back(std::string(KindName(Kind)) + " " + Narrow(ReaderName) + (ATR.empty() ? "" : " " + Narrow(ATR)));
    // Action is emptied before it runs. A nested delivery of the same kind therefore does not run
    // it again, and the running action may itself set a new one, as the test of a raising nested
    // removal does.
    if (Kind == ActOn && Action) std::exchange(Action, nullptr)();
  }
  void CardInsert(const std::u16string &ReaderName, const TBytes &ATR, const TCardRead &) {
    // The ATR is logged as hex, so a card queued with the byte 1 appears as "insert A 01".
    Record(evCardInsert, ReaderName, BytesToHexString(ATR));
  }
  void CardRemove(const std::u16string &ReaderName) { Record(evCardRemove, ReaderName); }
  void CardError(const std::u16string &ReaderName) { Record(evCardError, ReaderName); }
  void ReaderFound(const std::u16string &ReaderName) { Record(evReaderFound, ReaderName); }
  void ReaderRemoved(const std::u16string &ReaderName) { Record(evReaderRemoved, ReaderName); }
};

// Card-insert events carry a one-byte ATR so that a test can tell which of several was delivered.
void Queue(TPCSCEventList &List, TEventType Kind, const std::u16string &ReaderName, std::uint8_t ATR = 0) {
  // ATR counts for card inserts only. For evCardID and evNone nothing is queued, so a test that
  // passes them would wait for a delivery that never comes.
  switch (Kind) {
    case evCardInsert: List.CardInsertedAsync(nullptr, ReaderName, {ATR}); break;
    case evCardRemove: List.CardRemovedAsync(nullptr, ReaderName); break;
    case evCardError: List.CardErrorAsync(nullptr, ReaderName); break;
    case evReaderFound: List.ReaderFoundAsync(nullptr, ReaderName); break;
    case evReaderRemoved: List.ReaderRemovedAsync(nullptr, ReaderName); break;
    case evCardID: break;
    case evNone: break;
  }
}

class EventQueue : public testing::Test {
 protected:
  // One ProcessEvent; what it delivered, "" for a drop.
  std::string Tick() {
    // Deliveries made from inside the handler are logged during the same call, so one tick can
    // return several, as in "insert A 01 | remove A". An empty result alone does not tell a drop
    // from an event held back; the tests check Count for that.
    const std::size_t Before = Spy.Log.size();
    List.ProcessEvent();
    std::string Delivered;
    for (std::size_t I = Before; I < Spy.Log.size(); ++I) Delivered += (I > Before ? " | " : "") + Spy.Log[I];
    return Delivered;
  }

  // Arms the spy for one delivery. Called again before that delivery, it replaces the earlier kind
  // and action.
  void DuringDeliveryOf(TEventType Kind, std::function<void()> Action) {
    Spy.ActOn = Kind;
    Spy.Action = std::move(Action);
  }

  // List has to stand before Spy, whose initializer binds to it. Members are destroyed in reverse,
  // so the spy is gone before the list, which must not deliver from its destructor.
  TPCSCEventList List;
  TDeliverySpy Spy{List};
};

TEST_F(EventQueue, ProcessEventOnAnEmptyQueueDoesNothing) {
  List.ProcessEvent();
  List.ProcessAllEvents();
  EXPECT_TRUE(Spy.Log.empty());
  EXPECT_EQ(List.Count(), 0u);
}

TEST(PCSCEvent, ConstructorsSetKindNameAndATR) {
  const TPCSCEvent Base;
  EXPECT_EQ(Base.EventType(), evNone);
  EXPECT_TRUE(Base.ReaderName().empty() && Base.ATR().empty());
  const TPCSCCardInsertEvent Insert(u"R", {0x3B, 0x00});
  EXPECT_EQ(Insert.EventType(), evCardInsert);
  EXPECT_EQ(Insert.ReaderName(), u"R");
  EXPECT_EQ(Insert.ATR(), (TBytes{0x3B, 0x00}));
  // The reference to the base keeps the temporary alive to the end of the test, and the kind is
  // read through the base class, as the queue's users would see it.
  const TPCSCEvent &Removed = TPCSCReaderRemovedEvent(u"R");
  EXPECT_EQ(Removed.EventType(), evReaderRemoved);
  EXPECT_TRUE(Removed.ATR().empty());
}

struct TQueued {
  TEventType Kind;
  std::u16string Reader;
  std::uint8_t ATR = 1;  // insert events: one byte tells the cards apart
};

struct TQueueCase {
  const char *Name;
  std::vector<TQueued> Queued;
  std::vector<std::string> Ticks;  // what each tick delivers, "" for a drop
};

// Without this GoogleTest would print the raw bytes of the struct when a case fails.
void PrintTo(const TQueueCase &Case, std::ostream *Out) { *Out << Case.Name; }

class EventQueueTable : public EventQueue, public testing::WithParamInterface<TQueueCase> {};

// Everything is queued before the first tick, so each event is judged with all its successors
// present. The final count shows that the ticks listed used up the queue, dropped events included.
TEST_P(EventQueueTable, DropsOnlyAnEventItsReadersNextEventRepeats) {
  for (const TQueued &Event : GetParam().Queued) Queue(List, Event.Kind, Event.Reader, Event.ATR);
  for (std::size_t I = 0; I < GetParam().Ticks.size(); ++I) EXPECT_EQ(Tick(), GetParam().Ticks[I]) << "tick " << I + 1;
  EXPECT_EQ(List.Count(), 0u);
}

// In OtherReadersBetweenDoNotCount the first "found A" is dropped because A's next event is again
// "found A", although B's stands between them. In InsertRemoveInsert the removal is A's next
// event, so the first insertion stays. Two insertions are alike only with the same ATR, and names
// are compared exactly, with case and trailing blanks.
INSTANTIATE_TEST_SUITE_P(
    Table, EventQueueTable,
    testing::Values(
        TQueueCase{"InsertInsert", {{evCardInsert, u"A"}, {evCardInsert, u"A"}}, {"", "insert A 01"}},
        TQueueCase{"InsertsOfTwoCards", {{evCardInsert, u"A", 1}, {evCardInsert, u"A", 2}}, {"insert A 01", "insert A 02"}},
        // A swapped for B while A's insertion is queued: both cards and the removal between.
        TQueueCase{"InsertRemoveInsert",
                   {{evCardInsert, u"A", 1}, {evCardRemove, u"A"}, {evCardInsert, u"A", 2}},
                   {"insert A 01", "remove A", "insert A 02"}},
        TQueueCase{"SameCardTappedTwice",
                   {{evCardInsert, u"A"}, {evCardRemove, u"A"}, {evCardInsert, u"A"}, {evCardRemove, u"A"}},
                   {"insert A 01", "remove A", "insert A 01", "remove A"}},
        // A reader that came and went twice while queued: never a removal before its found event.
        TQueueCase{"ReaderFoundRemovedTwice",
                   {{evReaderFound, u"A"}, {evReaderRemoved, u"A"}, {evReaderFound, u"A"}, {evReaderRemoved, u"A"}},
                   {"found A", "removed A", "found A", "removed A"}},
        TQueueCase{"AnotherKindBetween",
                   {{evCardInsert, u"A"}, {evCardError, u"A"}, {evCardInsert, u"A"}, {evReaderRemoved, u"A"},
                    {evCardRemove, u"A"}, {evReaderRemoved, u"A"}},
                   {"insert A 01", "error A", "insert A 01", "removed A", "remove A", "removed A"}},
        TQueueCase{"EachKindCollapses",
                   {{evCardRemove, u"A"}, {evCardRemove, u"A"}, {evCardError, u"A"}, {evCardError, u"A"},
                    {evReaderFound, u"A"}, {evReaderFound, u"A"}, {evReaderRemoved, u"A"}, {evReaderRemoved, u"A"}},
                   {"", "remove A", "", "error A", "", "found A", "", "removed A"}},
        TQueueCase{"OtherReadersBetweenDoNotCount",
                   {{evReaderFound, u"A"}, {evReaderFound, u"B"}, {evReaderFound, u"A"}, {evReaderFound, u"A"}},
                   {"", "found B", "", "found A"}},
        TQueueCase{"TwoReaders", {{evCardInsert, u"A"}, {evCardInsert, u"B"}}, {"insert A 01", "insert B 01"}},
        TQueueCase{"NamesDifferingInCase",
                   {{evCardInsert, u"Reader 0"}, {evCardInsert, u"reader 0"}},
                   {"insert Reader 0 01", "insert reader 0 01"}},
        TQueueCase{"NamesDifferingInBlanks", {{evReaderFound, u"A "}, {evReaderFound, u"A"}}, {"found A ", "found A"}}),
    [](const testing::TestParamInfo<TQueueCase> &Info) { return Info.param.Name; });

// The repeat rule looks at what is still queued and not at what was delivered last: the same
// insertion goes out twice when the first was taken before the second arrived.
TEST_F(EventQueue, AnEventQueuedAfterALikeOneWasTakenDoesNotAffectIt) {
  Queue(List, evCardInsert, u"A", 1);
  EXPECT_EQ(Tick(), "insert A 01");
  Queue(List, evCardInsert, u"A", 1);
  EXPECT_EQ(Tick(), "insert A 01");
}

TEST_F(EventQueue, AnUnassignedSlotConsumesItsEventWithoutEffect) {
  List.SetOnCardInsert({});
  Queue(List, evCardInsert, u"A");
  Queue(List, evReaderFound, u"A");
  EXPECT_EQ(Tick(), "");
  // The count falls from 2 to 1, which shows that the empty tick consumed the insertion instead of
  // leaving it at the front.
  EXPECT_EQ(List.Count(), 1u);
  EXPECT_EQ(Tick(), "found A");
}

TEST(EventQueueSlots, AllUnassignedDrainsEveryKind) {
  TPCSCEventList List;
  for (TEventType Kind : {evCardInsert, evCardRemove, evCardError, evReaderFound, evReaderRemoved})
    Queue(List, Kind, u"A");
  List.ProcessAllEvents();
  EXPECT_EQ(List.Count(), 0u);
}

// The list is destroyed by hand while the spy still lives, so a delivery from the destructor would
// show up in the log.
TEST(EventQueueLifetime, DestroyingTheQueueDeliversNoneOfItsEvents) {
  auto List = std::make_unique<TPCSCEventList>();
  TDeliverySpy Spy(*List);
  Queue(*List, evReaderFound, u"A");
  Queue(*List, evCardInsert, u"A", 7);
  Queue(*List, evCardRemove, u"A");
  ASSERT_EQ(List->Count(), 3u);
  List.reset();  // AddressSanitizer's leak check shows all three freed
  EXPECT_TRUE(Spy.Log.empty());
}

// The next event in the queue, when a ProcessEvent runs inside a card-insert delivery.
struct TNestedCase {
  TEventType Next;
  bool DeliveredInside;
};

void PrintTo(const TNestedCase &Case, std::ostream *Out) { *Out << KindName(Case.Next); }

class NestedProcessEvent : public EventQueue, public testing::WithParamInterface<TNestedCase> {};

// A nested tick loses nothing: a removal goes out inside the delivery, any other event waits
// for a tick after it, and the events behind it keep their order.
TEST_P(NestedProcessEvent, OnlyARemovalGoesOutInsideAndNothingIsLost) {
  Queue(List, evCardInsert, u"A", 1);
  Queue(List, GetParam().Next, u"B", 2);
  Queue(List, evReaderFound, u"C");
  // Two nested calls: when Next is a removal, the first delivers it and the second meets "found
  // C", which has to wait. For the other kinds both calls meet Next and must leave it at the front
  // of the queue.
  DuringDeliveryOf(evCardInsert, [&] {
    List.ProcessEvent();
    List.ProcessEvent();
    Spy.Log.push_back("inner done");
  });
  // Only an insertion logs its ATR, here the 2 queued above.
  const std::string Next = std::string(KindName(GetParam().Next)) + " B" + (GetParam().Next == evCardInsert ? " 02" : "");
  if (GetParam().DeliveredInside) {
    EXPECT_EQ(Tick(), "insert A 01 | " + Next + " | inner done");
  } else {
    EXPECT_EQ(Tick(), "insert A 01 | inner done");
    EXPECT_EQ(Tick(), Next);
  }
  EXPECT_EQ(Tick(), "found C");
  EXPECT_EQ(List.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NestedProcessEvent,
                         testing::Values(TNestedCase{evReaderFound, false}, TNestedCase{evCardRemove, true},
                                         TNestedCase{evCardInsert, false}, TNestedCase{evCardError, false},
                                         TNestedCase{evReaderRemoved, false}),
                         [](const testing::TestParamInfo<TNestedCase> &Info) { return KindName(Info.param.Next); });

// A nested tick still collapses: an event with a like one behind it is dropped there.
TEST_F(EventQueue, ANestedTickDropsAnEventALikeOneFollows) {
  Queue(List, evCardInsert, u"A", 1);
  Queue(List, evReaderFound, u"B");
  Queue(List, evReaderFound, u"B");
  // The nested call drops the first "found B" because the second repeats it, and the second stays
  // for the next tick, so one event is left.
  DuringDeliveryOf(evCardInsert, [&] { List.ProcessEvent(); });
  EXPECT_EQ(Tick(), "insert A 01");
  EXPECT_EQ(List.Count(), 1u);
  EXPECT_EQ(Tick(), "found B");
}

// Guard here means the state that holds events back while a delivery runs. The nested removal must
// not end it: if it did, the second nested call would deliver "found B" inside the insertion, and
// the first tick would show three entries.
TEST_F(EventQueue, ANestedRemovalLeavesTheOuterGuardUp) {
  Queue(List, evCardInsert, u"A", 1);
  Queue(List, evCardRemove, u"A");
  Queue(List, evReaderFound, u"B");
  DuringDeliveryOf(evCardInsert, [&] {
    List.ProcessEvent();
    List.ProcessEvent();
  });
  EXPECT_EQ(Tick(), "insert A 01 | remove A");
  EXPECT_EQ(List.Count(), 1u);
  EXPECT_EQ(Tick(), "found B");
}

// Draining from inside a delivery stops at the event held for after it instead of spinning.
TEST_F(EventQueue, ProcessAllEventsInsideADeliveryStopsAtAHeldEvent) {
  Queue(List, evCardInsert, u"A", 1);
  Queue(List, evCardRemove, u"B");
  Queue(List, evReaderFound, u"C");
  Queue(List, evCardRemove, u"C");
  // The drain delivers B's removal and stops at "found C". The removal of C could go out by its
  // kind, but it stands behind the held event and must not overtake it, so two events remain.
  DuringDeliveryOf(evCardInsert, [&] { List.ProcessAllEvents(); });
  EXPECT_EQ(Tick(), "insert A 01 | remove B");
  EXPECT_EQ(List.Count(), 2u);
  List.ProcessAllEvents();
  // The removal of C comes last, after the held "found C".
  EXPECT_EQ(Spy.Log.back(), "remove C");
  EXPECT_EQ(List.Count(), 0u);
}

// After the nested call the queue holds "found C", the second removal of B and the insertion of
// card 2. The later ticks deliver them in that order, so the dropped event gives up its earlier
// place and its repeat keeps its own.
TEST_F(EventQueue, EventsAppendedDuringADeliveryCountForRepeats) {
  Queue(List, evCardInsert, u"A", 1);
  Queue(List, evCardRemove, u"B");
  Queue(List, evReaderFound, u"C");
  DuringDeliveryOf(evCardInsert, [&] {
    // Appended behind the queued removal of B, which the nested call then drops as pending.
    Queue(List, evCardRemove, u"B");
    Queue(List, evCardInsert, u"A", 2);
    List.ProcessEvent();
  });
  EXPECT_EQ(Tick(), "insert A 01");
  EXPECT_EQ(Tick(), "found C");
  EXPECT_EQ(Tick(), "remove B");
  EXPECT_EQ(Tick(), "insert A 02");
  EXPECT_EQ(List.Count(), 0u);
}

// The spy logs a delivery before it runs the action, so an event whose handler throws is still in
// the log.
class ThrowingDelivery : public EventQueue {
 protected:
  void ThrowOn(TEventType Kind) {
    DuringDeliveryOf(Kind, [] { throw std::runtime_error("handler failed"); });
  }
};

TEST_F(ThrowingDelivery, ResetsTheGuardConsumesTheEventAndPassesTheErrorOn) {
  Queue(List, evReaderFound, u"A");
  Queue(List, evReaderFound, u"B");
  Queue(List, evCardInsert, u"C", 3);
  ThrowOn(evReaderFound);
  EXPECT_THROW(List.ProcessEvent(), std::runtime_error);
  EXPECT_EQ(Spy.Log, std::vector<std::string>{"found A"});
  // Two of three are left: the event whose handler threw is consumed and does not come back.
  EXPECT_EQ(List.Count(), 2u);
  // Neither is dropped by a guard left up.
  EXPECT_EQ(Tick(), "found B");
  EXPECT_EQ(Tick(), "insert C 03");
}

TEST_F(ThrowingDelivery, ANestedRemovalThatRaisesResetsTheOuterGuard) {
  Queue(List, evCardInsert, u"A", 1);
  Queue(List, evCardRemove, u"A");
  Queue(List, evCardInsert, u"B", 2);
  DuringDeliveryOf(evCardInsert, [&] {
    // Sets a new action from inside the running one. The error then passes from the removal's
    // handler through the nested ProcessEvent, the insertion's handler and the outer ProcessEvent
    // to the test.
    ThrowOn(evCardRemove);
    List.ProcessEvent();
  });
  EXPECT_THROW(List.ProcessEvent(), std::runtime_error);
  EXPECT_EQ(Spy.Log, (std::vector<std::string>{"insert A 01", "remove A"}));
  // An insertion is held back while a delivery is under way, so its arrival here shows that the
  // state was reset on the way out.
  EXPECT_EQ(Tick(), "insert B 02");
}

// Random runs against the rule itself: an event is dropped when the next event queued for its
// reader is the same event.
TEST(EventQueueModel, RandomRunsDropExactlyTheRepeatedEvents) {
  // Four different readers: "a" differs from "A" in case and "A " by a trailing blank, so events
  // of one must not cause a drop in another.
  const std::u16string Readers[] = {u"A", u"a", u"B", u"A "};
  // A fixed seed, and a generator whose sequence the C++ standard fixes, so a failing step can be
  // repeated.
  std::mt19937 Random(20261222);
  TPCSCEventList List;
  TDeliverySpy Spy(List);
  std::deque<TQueued> Model;
  std::vector<std::string> Expected;
  for (int Step = 0; Step < 5000; ++Step) {
    // Three steps in five queue and two process, so the queue tends to grow and repeats are often
    // far behind the event they cancel.
    if (Random() % 5 < 3) {
      // Braces evaluate their parts from left to right, which keeps the order of the random draws
      // fixed. The cast relies on the values 1 to 5 being kinds that Queue appends; for another
      // kind the model would grow without the list, and the counts would differ.
      const TQueued Event{static_cast<TEventType>(1 + Random() % 5), Readers[Random() % 4],
                          static_cast<std::uint8_t>(Random() % 2)};
      Queue(List, Event.Kind, Event.Reader, Event.ATR);
      Model.push_back(Event);
      continue;
    }
    // Called also when the model is empty, so that ticks on an empty queue are part of the run.
    List.ProcessEvent();
    if (Model.empty()) continue;
    const TQueued Taken = Model.front();
    Model.pop_front();
    // The first later event of the same reader decides, however many events of other readers stand
    // between.
    const auto Next = std::find_if(Model.begin(), Model.end(), [&](const TQueued &Event) { return Event.Reader == Taken.Reader; });
    const bool IsInsert = Taken.Kind == evCardInsert;
    // For insertions the ATR must match too: card 00 followed by card 01 is a swap and both are
    // delivered.
    const bool Repeated = Next != Model.end() && Next->Kind == Taken.Kind && (!IsInsert || Next->ATR == Taken.ATR);
    if (!Repeated)
      Expected.push_back(std::string(KindName(Taken.Kind)) + " " + Narrow(Taken.Reader) +
                         (IsInsert ? (Taken.ATR ? " 01" : " 00") : ""));
    // Comparing the whole log after each processed event stops the run at the first step that
    // differs; the count also catches an event that was held instead of dropped.
    ASSERT_EQ(Spy.Log, Expected) << "step " << Step;
    ASSERT_EQ(List.Count(), Model.size());
  }
}

}  // namespace
}  // namespace kx
