// Reader and card events, queued where they are detected and delivered at the timer's ticks,
// with an event that its reader's next event repeats collapsed into that one. Each event
// carries all it tells, from its detection to its delivery: kind, reader, the card's ATR and,
// for a card, how the read of its UID ended. Host thread only.
#pragma once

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

// How the read of a card's UID (GET DATA) ended; the values are the public header's KX_READ_.
enum TCardReadKind : std::int32_t {
  rkNone = 0,    // not read (nothing is known of a read)
  rkID = 1,      // read: ID holds the UID
  rkNoData = 2,  // the card answered its status word alone (SW12)
  rkFailed = 3,  // connecting or the exchange failed (Result)
};
struct TCardRead {
  TCardReadKind Kind = rkNone;
  std::uint32_t Result = 0;  // rkFailed: the PC/SC result of the call that failed
  std::uint16_t SW12 = 0;    // rkNoData: the status word
  bool Retrying = false;     // rkNoData, rkFailed: the card is read again while it lies there
  std::u16string ID;         // rkID: the UID as hex text

  friend bool operator==(const TCardRead &, const TCardRead &) = default;
};
// A card event on its way to the host: the reader, the card's ATR and its read.
using TOnCardReadEvent =
    TMethod<void(TObject *Sender, const std::u16string &ReaderName, const TBytes &ATR, const TCardRead &Read)>;

enum TEventType : std::uint8_t {
  evNone = 0,
  evCardInsert = 1,
  evCardRemove = 2,
  evCardError = 3,
  evReaderFound = 4,
  evReaderRemoved = 5,
  evCardID = 6,  // a card whose first read failed was read later
};

class TPCSCEvent {
 public:
  TPCSCEvent();
  virtual ~TPCSCEvent() = default;
  TEventType EventType() const { return FEventType; }
  const std::u16string &ReaderName() const { return FReaderName; }
  const TBytes &ATR() const { return FATR; }  // card-insert and card-ID events: the card's ATR
  const TCardRead &Read() const { return FRead; }  // card-insert and card-ID events: the card's read
  // A card-insert event still queued learns the UID of its card read later.
  void SetRead(const TCardRead &ARead) { FRead = ARead; }

 protected:
  // For the subclasses: the base state, then their kind, reader, ATR and read.
  TPCSCEvent(TEventType AEventType, const std::u16string &AReaderName, const TBytes &AATR = {},
             const TCardRead &ARead = {});

  TEventType FEventType;
  std::u16string FReaderName;
  TBytes FATR;
  TCardRead FRead;
};

class TPCSCCardInsertEvent : public TPCSCEvent {
 public:
  TPCSCCardInsertEvent(const std::u16string &AReaderName, const TBytes &AATR, const TCardRead &ARead = {});
};
class TPCSCCardIDEvent : public TPCSCEvent {
 public:
  TPCSCCardIDEvent(const std::u16string &AReaderName, const TBytes &AATR, const TCardRead &ARead);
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

using TPCSCCardInsertProc =
    TMethod<void(const std::u16string &ReaderName, const TBytes &ATR, const TCardRead &Read)>;
using TPCSCCardIDProc = TPCSCCardInsertProc;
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
  // its ATR) and then calls OnQueued.
  void CardInsertedAsync(TObject *Sender, const std::u16string &ReaderName, const TBytes &ATR);
  void CardRemovedAsync(TObject *Sender, const std::u16string &ReaderName);
  void CardErrorAsync(TObject *Sender, const std::u16string &ReaderName);
  void ReaderFoundAsync(TObject *Sender, const std::u16string &ReaderName);
  void ReaderRemovedAsync(TObject *Sender, const std::u16string &ReaderName);
  // Appends an event made elsewhere, and calls OnQueued.
  void Queue(std::unique_ptr<TPCSCEvent> Event);
  // The read of a card whose first read failed, for its reader: it goes with that card's
  // insertion while that is the reader's last event queued, else it is queued as a card ID.
  void CardRead(const std::u16string &ReaderName, const TBytes &ATR, const TCardRead &Read);

  // Takes the oldest event out of the queue and delivers it to its slot, or drops it when it is
  // repeated: the next event queued for its reader is the same event (same kind, and for a card
  // the same ATR and read). An event of another kind between them, an insert between two removals
  // say, keeps both, so every card placed and every removal reaches the host, in order per
  // reader. An unassigned slot consumes its event without effect. Events appended during a
  // delivery count for later drops.
  //
  // Nested, from inside the delivery of any event but a removal: a card removal at the front
  // goes out at once; any other event stays at the front for a tick after the outer delivery
  // (unless it is repeated, then it is dropped), so nothing is lost and the order stays.
  //
  // A delivery that raises: its event was consumed already, the nesting guard is down again, and
  // the error goes on to the caller.
  //
  // The result tells whether an event left the queue: false on an empty queue and for an event
  // held by a nested call.
  bool ProcessEvent();
  // Ticks until the queue is empty or its front is held by a delivery under way.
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
  TPCSCCardIDProc OnCardID() const { return FOnCardID; }
  void SetOnCardID(TPCSCCardIDProc Value) { FOnCardID = Value; }
  // Called after each event joins the queue.
  TThreadMethod OnQueued() const { return FOnQueued; }
  void SetOnQueued(TThreadMethod Value) { FOnQueued = Value; }

  std::size_t Count() const { return FEventList.size(); }

 private:
  void Append(std::unique_ptr<TPCSCEvent> Event);
  std::unique_ptr<TPCSCEvent> TakeFirst();

  // The event queued next for Event's reader after Event (queued or just taken), or null.
  const TPCSCEvent *NextForReader(const TPCSCEvent &Event) const;
  bool Repeated(const TPCSCEvent &Event) const;

  // Runs Deliver with FProcessingEvent set. Only one runs at a time: a nested tick leaves a
  // guarded event queued while one is under way.
  template <typename TDelivery>
  void GuardedDelivery(TDelivery Deliver);
  static bool Guarded(TEventType Kind);
  void DoCardInsert(const TPCSCEvent &Event);
  void DoCardID(const TPCSCEvent &Event);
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
  TPCSCCardIDProc FOnCardID;
  TThreadMethod FOnQueued;
  bool FProcessingEvent = false;
  // Each reader's queued events, oldest first, kept with FEventList so that finding the next
  // event of a reader costs one look-up instead of a walk over the rest of the queue.
  std::unordered_map<std::u16string, std::deque<TPCSCEvent *>> FReaderEvents;
};

}  // namespace kx
