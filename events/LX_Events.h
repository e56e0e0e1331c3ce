// Reader and card events, queued where they are detected and delivered one per timer tick,
// with like events for one reader collapsed to the last. Host thread only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/method.h"
#include "tools/LX_Tools.h"

namespace kx {

// The reader manager's event types; Sender is the manager.
using TOnReaderEvent = TMethod<void(TObject *Sender, const std::u16string &ReaderName)>;
using TOnCardInsertEvent = TMethod<void(TObject *Sender, const std::u16string &ReaderName, const TBytes &ATR)>;

enum TEventType : std::uint8_t {
  evNone = 0,
  evCardInsert = 1,
  evCardRemove = 2,
  evCardError = 3,
  evReaderFound = 4,
  evReaderRemoved = 5,
};

class TPCSCEvent {
 public:
  TPCSCEvent();
  virtual ~TPCSCEvent() = default;
  TEventType EventType() const { return FEventType; }
  const std::u16string &ReaderName() const { return FReaderName; }
  const std::u16string &ATR() const { return FATR; }  // card-insert events: the ATR as hex text

 protected:
  // For the subclasses: the base state, then their kind, reader and ATR.
  TPCSCEvent(TEventType AEventType, const std::u16string &AReaderName, const std::u16string &AATR = {});

  TEventType FEventType;
  std::u16string FReaderName;
  std::u16string FATR;
};

class TPCSCCardInsertEvent : public TPCSCEvent {
 public:
  TPCSCCardInsertEvent(const std::u16string &AReaderName, const std::u16string &AATR);
};
class TPCSCCardRemoveEvent : public TPCSCEvent {
 public:
  explicit TPCSCCardRemoveEvent(const std::u16string &AReaderName);
};
class TPCSCCardErrorEvent : public TPCSCEvent {
 public:
  explicit TPCSCCardErrorEvent(const std::u16string &AReaderName);
};
class TPCSCReaderFoundEvent : public TPCSCEvent {
 public:
  explicit TPCSCReaderFoundEvent(const std::u16string &AReaderName);
};
class TPCSCReaderRemovedEvent : public TPCSCEvent {
 public:
  explicit TPCSCReaderRemovedEvent(const std::u16string &AReaderName);
};

using TPCSCCardInsertProc = TMethod<void(const std::u16string &ReaderName, const std::u16string &ATR)>;
using TPCSCCardRemoveProc = TMethod<void(const std::u16string &ReaderName)>;
using TPCSCCardErrorProc = TMethod<void(const std::u16string &ReaderName)>;
using TPCSCReaderFoundProc = TMethod<void(const std::u16string &ReaderName)>;
using TPCSCReaderRemovedProc = TMethod<void(const std::u16string &ReaderName)>;

// Host thread only. Owns the queued events.
class TPCSCEventList {
 public:
  TPCSCEventList();
  virtual ~TPCSCEventList();  // frees queued events undelivered
  TPCSCEventList(const TPCSCEventList &) = delete;
  TPCSCEventList &operator=(const TPCSCEventList &) = delete;

  // Bindable to the manager's detection-side slots. Each appends one event (a card insert with
  // its ATR as hex text) and then calls OnQueued.
  void CardInsertedAsync(TObject *Sender, const std::u16string &ReaderName, const TBytes &ATR);
  void CardRemovedAsync(TObject *Sender, const std::u16string &ReaderName);
  void CardErrorAsync(TObject *Sender, const std::u16string &ReaderName);
  void ReaderFoundAsync(TObject *Sender, const std::u16string &ReaderName);
  void ReaderRemovedAsync(TObject *Sender, const std::u16string &ReaderName);

  // Takes the oldest event out of the queue and delivers it to its slot, or drops it when a like
  // event (same kind, same reader) is still queued behind it; nothing on an empty queue. An
  // unassigned slot consumes its event without effect. Events appended during a delivery count
  // for later drops.
  //
  // Nested, from inside the delivery of any event but a removal: a card removal at the front
  // goes out at once; any other event stays at the front for a tick after the outer delivery
  // (unless a like one follows it, then it is dropped), so nothing is lost and the order stays.
  //
  // A delivery that raises: its event was consumed already, the nesting guard is down again, and
  // the error goes on to the caller.
  void ProcessEvent();
  // Ticks until the queue is empty. Not from inside a delivery: a held event would stay.
  void ProcessAllEvents();

  TPCSCCardInsertProc OnCardInsert() const { return FOnCardInsert; }
  void SetOnCardInsert(TPCSCCardInsertProc Value) { FOnCardInsert = Value; }
  TPCSCCardRemoveProc OnCardRemove() const { return FOnCardRemove; }
  void SetOnCardRemove(TPCSCCardRemoveProc Value) { FOnCardRemove = Value; }
  TPCSCCardErrorProc OnCardError() const { return FOnCardError; }
  void SetOnCardError(TPCSCCardErrorProc Value) { FOnCardError = Value; }
  TPCSCReaderFoundProc OnReaderFound() const { return FOnReaderFound; }
  void SetOnReaderFound(TPCSCReaderFoundProc Value) { FOnReaderFound = Value; }
  TPCSCReaderRemovedProc OnReaderRemoved() const { return FOnReaderRemoved; }
  void SetOnReaderRemoved(TPCSCReaderRemovedProc Value) { FOnReaderRemoved = Value; }
  // Called after each event joins the queue.
  TThreadMethod OnQueued() const { return FOnQueued; }
  void SetOnQueued(TThreadMethod Value) { FOnQueued = Value; }

  std::size_t Count() const { return FEventList.size(); }

 private:
  void Append(std::unique_ptr<TPCSCEvent> Event);
  std::unique_ptr<TPCSCEvent> TakeFirst();

  // Whether at least Queued events of the kind for the reader are queued: with the default, one
  // behind the event just taken.
  bool Pending(TEventType Kind, const std::u16string &ReaderName, std::size_t Queued = 1) const;
  bool CardInsertPending(const std::u16string &ReaderName) const { return Pending(evCardInsert, ReaderName); }
  bool CardRemovePending(const std::u16string &ReaderName) const { return Pending(evCardRemove, ReaderName); }
  bool CardErrorPending(const std::u16string &ReaderName) const { return Pending(evCardError, ReaderName); }
  bool ReaderFoundPending(const std::u16string &ReaderName) const { return Pending(evReaderFound, ReaderName); }
  bool ReaderRemovedPending(const std::u16string &ReaderName) const {
    return Pending(evReaderRemoved, ReaderName);
  }

  // Runs Deliver with FProcessingEvent set. Only one runs at a time: a nested tick leaves a
  // guarded event queued while one is under way.
  template <typename TDelivery>
  void GuardedDelivery(TDelivery Deliver);
  static bool Guarded(TEventType Kind);
  void DoCardInsert(const std::u16string &ReaderName, const std::u16string &ATR);
  void DoCardRemove(const std::u16string &ReaderName);
  void DoCardError(const std::u16string &ReaderName);
  void DoReaderFound(const std::u16string &ReaderName);
  void DoReaderRemoved(const std::u16string &ReaderName);

  std::deque<std::unique_ptr<TPCSCEvent>> FEventList;
  TPCSCCardInsertProc FOnCardInsert;
  TPCSCCardRemoveProc FOnCardRemove;
  TPCSCCardErrorProc FOnCardError;
  TPCSCReaderFoundProc FOnReaderFound;
  TPCSCReaderRemovedProc FOnReaderRemoved;
  TThreadMethod FOnQueued;
  bool FProcessingEvent = false;
  // Queued events per kind and reader name, kept with FEventList so that a pending check
  // costs one look-up instead of a walk over the rest of the queue.
  std::array<std::unordered_map<std::u16string, std::size_t>, evReaderRemoved + 1> FQueuedCount;
};

}  // namespace kx
