#include "events/LX_Events.h"

#include <utility>

namespace kx {

TPCSCEvent::TPCSCEvent() : FEventType(evNone) {}

TPCSCEvent::TPCSCEvent(TEventType AEventType, const std::u16string &AReaderName, const TBytes &AATR,
                       const TCardRead &ARead)
    : FEventType(AEventType), FReaderName(AReaderName), FATR(AATR), FRead(ARead) {}

TPCSCCardInsertEvent::TPCSCCardInsertEvent(const std::u16string &AReaderName, const TBytes &AATR,
                                           const TCardRead &ARead)
    : TPCSCEvent(evCardInsert, AReaderName, AATR, ARead) {}
TPCSCCardIDEvent::TPCSCCardIDEvent(const std::u16string &AReaderName, const TBytes &AATR, const TCardRead &ARead)
    : TPCSCEvent(evCardID, AReaderName, AATR, ARead) {}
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
  Append(std::make_unique<TPCSCCardInsertEvent>(ReaderName, ATR));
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

void TPCSCEventList::Queue(std::unique_ptr<TPCSCEvent> Event) { Append(std::move(Event)); }

void TPCSCEventList::CardRead(const std::u16string &ReaderName, const TBytes &ATR, const TCardRead &Read) {
  if (const auto Reader = FReaderEvents.find(ReaderName); Reader != FReaderEvents.end()) {
    TPCSCEvent *Last = Reader->second.back();
    if (Last->EventType() == evCardInsert) {
      Last->SetRead(Read);
      return;
    }
  }
  Append(std::make_unique<TPCSCCardIDEvent>(ReaderName, ATR, Read));
}

void TPCSCEventList::Append(std::unique_ptr<TPCSCEvent> Event) {
  FEventList.push_back(std::move(Event));
  TPCSCEvent *Queued = FEventList.back().get();
  try {
    FReaderEvents[Queued->ReaderName()].push_back(Queued);
  } catch (...) {
    FEventList.pop_back();  // a failed append leaves the queue as it was
    throw;
  }
  if (FOnQueued) FOnQueued();
}

std::unique_ptr<TPCSCEvent> TPCSCEventList::TakeFirst() {
  std::unique_ptr<TPCSCEvent> Event = std::move(FEventList.front());
  FEventList.pop_front();
  // The oldest event of the queue is the oldest of its reader too.
  const auto Reader = FReaderEvents.find(Event->ReaderName());
  Reader->second.pop_front();
  if (Reader->second.empty()) FReaderEvents.erase(Reader);
  return Event;
}

const TPCSCEvent *TPCSCEventList::NextForReader(const TPCSCEvent &Event) const {
  const auto Reader = FReaderEvents.find(Event.ReaderName());
  if (Reader == FReaderEvents.end() || Reader->second.empty()) return nullptr;
  const std::deque<TPCSCEvent *> &Queued = Reader->second;
  const std::size_t Next = Queued.front() == &Event ? 1 : 0;
  return Next < Queued.size() ? Queued[Next] : nullptr;
}

// Only an event that says nothing new is a repeat: between two removals of one reader's card
// there may be an insertion, between two found events a removal, and those must all be told.
bool TPCSCEventList::Repeated(const TPCSCEvent &Event) const {
  const TPCSCEvent *Next = NextForReader(Event);
  return Next && Next->EventType() == Event.EventType() && Next->ATR() == Event.ATR() && Next->Read() == Event.Read();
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

bool TPCSCEventList::ProcessEvent() {
  if (FEventList.empty()) return false;
  // A tick nested in a guarded delivery (a handler or the host dispatches messages) leaves a
  // guarded event at the front for a tick after that delivery, so none is lost and the order
  // stays; a repeated one is dropped as on any tick.
  const TPCSCEvent &Front = *FEventList.front();
  if (FProcessingEvent && Guarded(Front.EventType()) && !Repeated(Front)) return false;
  // Taken out of the queue before any delivery, and freed on return whatever the delivery does.
  const std::unique_ptr<TPCSCEvent> Event = TakeFirst();
  if (Repeated(*Event)) return true;
  const std::u16string &Name = Event->ReaderName();
  switch (Event->EventType()) {
    case evCardInsert:
      GuardedDelivery([&] { DoCardInsert(*Event); });
      break;
    case evCardID:
      GuardedDelivery([&] { DoCardID(*Event); });
      break;
    case evCardRemove:
      // Not guarded: a removal taken during another delivery still goes out, so that no card
      // stays reported present.
      DoCardRemove(Name);
      break;
    case evCardError:
      GuardedDelivery([&] { DoCardError(Name); });
      break;
    case evReaderFound:
      GuardedDelivery([&] { DoReaderFound(Name); });
      break;
    case evReaderRemoved:
      GuardedDelivery([&] { DoReaderRemoved(Name); });
      break;
    case evNone:
      break;
  }
  return true;
}

void TPCSCEventList::ProcessAllEvents() {
  while (ProcessEvent()) {
  }
}

void TPCSCEventList::DoCardInsert(const TPCSCEvent &Event) {
  if (FOnCardInsert) FOnCardInsert(Event.ReaderName(), Event.ATR(), Event.Read());
}

void TPCSCEventList::DoCardID(const TPCSCEvent &Event) {
  if (FOnCardID) FOnCardID(Event.ReaderName(), Event.ATR(), Event.Read());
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
