#include "events/LX_Events.h"

#include <utility>

namespace kx {

TPCSCEvent::TPCSCEvent() : FEventType(evNone) {}

TPCSCEvent::TPCSCEvent(TEventType AEventType, const std::u16string &AReaderName, const std::u16string &AATR)
    : FEventType(AEventType), FReaderName(AReaderName), FATR(AATR) {}

TPCSCCardInsertEvent::TPCSCCardInsertEvent(const std::u16string &AReaderName, const std::u16string &AATR)
    : TPCSCEvent(evCardInsert, AReaderName, AATR) {}
TPCSCCardRemoveEvent::TPCSCCardRemoveEvent(const std::u16string &AReaderName)
    : TPCSCEvent(evCardRemove, AReaderName) {}
TPCSCCardErrorEvent::TPCSCCardErrorEvent(const std::u16string &AReaderName) : TPCSCEvent(evCardError, AReaderName) {}
TPCSCReaderFoundEvent::TPCSCReaderFoundEvent(const std::u16string &AReaderName)
    : TPCSCEvent(evReaderFound, AReaderName) {}
TPCSCReaderRemovedEvent::TPCSCReaderRemovedEvent(const std::u16string &AReaderName)
    : TPCSCEvent(evReaderRemoved, AReaderName) {}

TPCSCEventList::TPCSCEventList() = default;

TPCSCEventList::~TPCSCEventList() {
  while (!FEventList.empty()) FEventList.pop_front();
}

void TPCSCEventList::CardInsertedAsync(TObject *, const std::u16string &ReaderName, const TBytes &ATR) {
  Append(std::make_unique<TPCSCCardInsertEvent>(ReaderName, BytesToHexString(ATR)));
}

void TPCSCEventList::CardRemovedAsync(TObject *, const std::u16string &ReaderName) {
  Append(std::make_unique<TPCSCCardRemoveEvent>(ReaderName));
}

void TPCSCEventList::CardErrorAsync(TObject *, const std::u16string &ReaderName) {
  Append(std::make_unique<TPCSCCardErrorEvent>(ReaderName));
}

void TPCSCEventList::ReaderFoundAsync(TObject *, const std::u16string &ReaderName) {
  Append(std::make_unique<TPCSCReaderFoundEvent>(ReaderName));
}

void TPCSCEventList::ReaderRemovedAsync(TObject *, const std::u16string &ReaderName) {
  Append(std::make_unique<TPCSCReaderRemovedEvent>(ReaderName));
}

void TPCSCEventList::Append(std::unique_ptr<TPCSCEvent> Event) {
  // The count entry is made first: should the append fail, a count of 0 is left, not a wrong one.
  std::size_t &Queued = FQueuedCount[Event->EventType()][Event->ReaderName()];
  FEventList.push_back(std::move(Event));
  ++Queued;
  if (FOnQueued) FOnQueued();
}

std::unique_ptr<TPCSCEvent> TPCSCEventList::TakeFirst() {
  std::unique_ptr<TPCSCEvent> Event = std::move(FEventList.front());
  FEventList.pop_front();
  auto &Counts = FQueuedCount[Event->EventType()];
  const auto Entry = Counts.find(Event->ReaderName());
  if (--Entry->second == 0) Counts.erase(Entry);
  return Event;
}

bool TPCSCEventList::Pending(TEventType Kind, const std::u16string &ReaderName, std::size_t Queued) const {
  const auto Entry = FQueuedCount[Kind].find(ReaderName);
  return Entry != FQueuedCount[Kind].end() && Entry->second >= Queued;
}

template <typename TDelivery>
void TPCSCEventList::GuardedDelivery(TDelivery Deliver) {
  struct TGuard {
    bool &Flag;
    explicit TGuard(bool &AFlag) : Flag(AFlag) { Flag = true; }
    ~TGuard() { Flag = false; }
  } Guard(FProcessingEvent);
  Deliver();
}

bool TPCSCEventList::Guarded(TEventType Kind) { return Kind != evCardRemove && Kind != evNone; }

void TPCSCEventList::ProcessEvent() {
  if (FEventList.empty()) return;
  // A tick nested in a guarded delivery (a handler or the host dispatches messages) leaves a
  // guarded event at the front for a tick after that delivery, so none is lost and the order
  // stays; one that a like event follows is dropped as on any tick.
  const TPCSCEvent &Front = *FEventList.front();
  if (FProcessingEvent && Guarded(Front.EventType()) && !Pending(Front.EventType(), Front.ReaderName(), 2)) return;
  // Taken out of the queue before any delivery, and freed on return whatever the delivery does.
  const std::unique_ptr<TPCSCEvent> Event = TakeFirst();
  const std::u16string &Name = Event->ReaderName();
  switch (Event->EventType()) {
    case evCardInsert:
      if (!CardInsertPending(Name)) GuardedDelivery([&] { DoCardInsert(Name, Event->ATR()); });
      break;
    case evCardRemove:
      // Not guarded: a removal taken during another delivery still goes out, so that no card
      // stays reported present.
      if (!CardRemovePending(Name)) DoCardRemove(Name);
      break;
    case evCardError:
      if (!CardErrorPending(Name)) GuardedDelivery([&] { DoCardError(Name); });
      break;
    case evReaderFound:
      if (!ReaderFoundPending(Name)) GuardedDelivery([&] { DoReaderFound(Name); });
      break;
    case evReaderRemoved:
      if (!ReaderRemovedPending(Name)) GuardedDelivery([&] { DoReaderRemoved(Name); });
      break;
    case evNone:
      break;
  }
}

void TPCSCEventList::ProcessAllEvents() {
  while (!FEventList.empty()) ProcessEvent();
}

void TPCSCEventList::DoCardInsert(const std::u16string &ReaderName, const std::u16string &ATR) {
  if (FOnCardInsert) FOnCardInsert(ReaderName, ATR);
}

void TPCSCEventList::DoCardRemove(const std::u16string &ReaderName) {
  if (FOnCardRemove) FOnCardRemove(ReaderName);
}

void TPCSCEventList::DoCardError(const std::u16string &ReaderName) {
  if (FOnCardError) FOnCardError(ReaderName);
}

void TPCSCEventList::DoReaderFound(const std::u16string &ReaderName) {
  if (FOnReaderFound) FOnReaderFound(ReaderName);
}

void TPCSCEventList::DoReaderRemoved(const std::u16string &ReaderName) {
  if (FOnReaderRemoved) FOnReaderRemoved(ReaderName);
}

}  // namespace kx
