// The fake resource manager's world: its readers, contexts, cards, scripted failures and the
// log of the calls made so far, behind one mutex, so the host thread and the monitor thread may
// call at once. Every export that reads or changes the world holds a TLock while it runs; letting
// go of it wakes the status queries that wait (fake_operations.cpp), so they look again after
// every call and every change of the world. Namespace rm holds the insides of the fake library;
// tests reach the world only through the control exports of fake_ctl.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pcsc/LX_PCSCDef.h"
#include "tests/fake/fake_ctl.h"

namespace kx::fake::rm {

using TBytes = std::vector<std::uint8_t>;

TBytes BytesOf(const std::uint8_t *Data, std::size_t Count);  // none for a null pointer

struct TAnswer {
  TBytes Data;
  TPcscResult Result = SCARD_S_SUCCESS;
  std::int64_t Reported = -1;  // a length to report instead of the true one
};

struct TConnectScript {
  TPcscResult Result;
  TPcscDword Protocol;
};

struct TReader {
  std::string Name;
  TPcscText Text;
  TPcscDword State = SCARD_STATE_EMPTY;
  TBytes Atr;
  std::int64_t ReportedAtr = -1;
  TPcscDword CardProtocol = SCARD_PROTOCOL_T1;
  std::uint64_t CardGeneration = 0;  // each card placed gets a new number; older connections see it gone
  std::uint16_t EventCount = 0;      // card insertions and removals, reported in the upper 16 bits
  std::map<TPcscDword, TConnectScript> Connect;
  std::optional<TConnectScript> Reconnect;
  std::vector<std::pair<TBytes, TAnswer>> Answers;  // by command; an empty command answers any
  std::int64_t TransmitLength = -1;
  std::uint32_t AnswerDelayMs = 0;  // a slow card: each exchange answers this late
  std::map<TPcscDword, TAnswer> Controls;
  std::map<TPcscDword, TAnswer> Attributes;
};

struct TContext {
  std::uint64_t ServiceRun;  // contexts die with the run of the service they were made in
  bool Released = false;
  int Waiting = 0;         // status queries waiting on this context
  bool Cancelled = false;  // SCardCancel came while one was waiting
  int Querying = 0;        // status queries under way on it, from their call on (TStatusQuery)
  // Of its waiting status query: whether it waits at least a listing period (the wait of a
  // monitor with nothing pending; one that reads a card again soon waits a retry period), and
  // the world's generation it last found nothing new in.
  bool WaitsIdle = false;
  std::uint64_t LookedAt = 0;
};

struct TCard {
  TPcscHandle Context;
  std::string Reader;
  TPcscDword ShareMode;
  TPcscDword Protocol;
  std::uint64_t CardGeneration;
  bool Open = true;
};

struct TRule {
  std::string Function;  // "SCardListReaders", or with a kind: "SCardListReaders:size"
  TPcscResult Result;
  std::int32_t Count;  // -1: for ever
  std::int32_t Skip;
};

// One call as the recorder (fake_recorder.h) wrote it; fake_world.h says what each field holds.
struct TRecord {
  std::string Function;
  TPcscHandle Handle = 0;
  TPcscResult Result = SCARD_S_SUCCESS;
  std::string Reader;  // UTF-8
  TBytes Data;
  std::vector<std::pair<std::string, std::uint64_t>> Args;
  std::uint32_t Thread = 0;  // ThreadNumber() of the caller
};

// Everything a reset empties: what a world is at the start.
struct TState {
  bool Running = true;
  bool Frozen = false;  // a service that takes calls and answers none (a stopped daemon)
  std::uint64_t ServiceRun = 0;
  TPcscResult LostContext = FAKE_LOST_CONTEXT;
  std::map<TPcscDword, TPcscResult> EstablishResult;
  std::map<TPcscHandle, TContext> Contexts;
  std::map<TPcscHandle, TCard> Cards;
  std::vector<TReader> Readers;
  // Where handles are pointer-sized and 64 bits wide, they lie above 2^32, so that a handle a
  // caller cut to 32 bits is one the fake does not know.
  static constexpr TPcscHandle HandleBase = sizeof(TPcscHandle) > 4 ? TPcscHandle{1} << (4 * sizeof(TPcscHandle)) : 0;
  TPcscHandle NextContext = HandleBase + 0x1000;  // the first context is HandleBase + 0x1001
  TPcscHandle NextCard = HandleBase + 0x20000;    // the first card handle is HandleBase + 0x20001
  std::uint64_t NextCardGeneration = 0;
  std::int32_t ListSizeDelta = 0;
  std::int32_t ListFillExtra = 0;
  std::vector<TRule> Rules;
  std::vector<TRule> Freezes;  // FreezeAtCall: a call that freezes the service as it comes
  std::vector<TRecord> Log;    // every call, in order
};

struct TWorld : TState {
  std::mutex Mutex;
  std::condition_variable Changed;  // woken at the end of every call, so waiting queries look again
  std::uint64_t Generation = 0;     // counts those ends: what a waiting query has not looked at yet

  void Reset() { static_cast<TState &>(*this) = TState(); }
};

TWorld &World();

// Holds the world's mutex; letting go of it wakes the waiting status queries.
class TLock {
 public:
  TLock();
  ~TLock();
  TLock(const TLock &) = delete;
  TLock &operator=(const TLock &) = delete;
  std::unique_lock<std::mutex> &Get() { return FLock; }
  // Waits, with the lock let go meanwhile, until the service answers again.
  void WaitWhileFrozen();

 private:
  std::unique_lock<std::mutex> FLock;
};

// The lock of a PC/SC call: like the service, it waits while the service is frozen.
class TCallLock : public TLock {
 public:
  TCallLock() { WaitWhileFrozen(); }
};

// Marks a status query under way on its context for the whole of its call, a frozen start
// included: pcsc-lite's client marks the context so from the call on, and only then sends
// SCardCancel on to the service. Made and ended with the lock held.
class TStatusQuery {
 public:
  explicit TStatusQuery(TPcscHandle Context);
  ~TStatusQuery();
  TStatusQuery(const TStatusQuery &) = delete;
  TStatusQuery &operator=(const TStatusQuery &) = delete;

 private:
  TPcscHandle FContext;
};

// The calling thread's number: 1, 2, ... in the order threads first ask, never reused, a reset
// or not (a thread that ends takes its number with it; a new one gets the next).
std::uint32_t ThreadNumber();

// What the calls share, each with the lock held.

TReader *FindReader(const TPcscText &Text);
TReader *FindReader(const char *Name);  // by its UTF-8 name; none for a null name

// The first of the active Rules for this call (Function, or Function:Kind) whose skip is used
// up fires: its result, or nothing. World().Rules fail calls, World().Freezes freeze them.
std::optional<TPcscResult> TakeRule(std::vector<TRule> &Rules, const std::string &Function, const char *Kind);

TContext *FindContext(TPcscHandle Handle);     // released ones included; none for an unknown one
TPcscResult CheckContext(TPcscHandle Handle);  // a live context, or why not
bool ContextReleased(TPcscHandle Handle);
bool InStatusQuery(TPcscHandle Handle);
// The state a status query reports: the scripted one, plus the use that the fake's own
// connections make of the card, as a real resource manager reports it.
TPcscDword EffectiveState(const TReader &Reader);
// Finds an open connection. WithCard: the call needs the card the connection was made to
// (direct connections need none).
TPcscResult FindCard(TPcscHandle Handle, TCard **Card, TReader **Reader, bool WithCard);
TPcscResult CheckCard(TPcscHandle Handle);
std::string ReaderOf(TPcscHandle Handle);  // the reader of a connection, or nothing

}  // namespace kx::fake::rm
