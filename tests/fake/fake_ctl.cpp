// The control exports of fake_ctl.h, through which fake_world.cpp (and fake_initial_world.cpp)
// script the world and read the call log. Each that reads or changes the world holds its lock, so
// that a change wakes the status queries that wait, as it would on a real resource manager.
#include <algorithm>
#include <utility>

#include "tests/fake/fake_exports.h"
#include "tests/fake/fake_recorder.h"
#include "tests/fake/fake_state.h"
#include "tests/fake/fake_text.h"

#if defined(_WIN32)
// After the PC/SC names of our own, and without winscard.h's.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

using namespace kx;
using namespace kx::fake::rm;

namespace {

// Runs a control step on a reader named by its UTF-8 name: 0, or -1 without such a reader.
template <typename TStep>
std::int32_t WithReader(const char *Name, TStep &&Step) {
  // The lock is taken before the lookup and held while Step runs, because FindReader gives a
  // pointer into the Readers vector, which adding or removing a reader would make stale.
  TLock Lock;
  TReader *Reader = FindReader(Name);
  if (Reader == nullptr) return -1;
  Step(*Reader);
  return 0;
}

// A card placed, another one, or taken away.
void SetReaderState(TReader &Reader, TPcscDword State, TBytes Atr, std::int64_t ReportedAtr) {
  // Both flags are worked out before State and Atr are overwritten, as the next two steps compare
  // the old reader with the new one.
  bool WasPresent = (Reader.State & SCARD_STATE_PRESENT) != 0;
  bool Present = (State & SCARD_STATE_PRESENT) != 0;
  // A new generation marks a new card: one put into an empty reader, or a different ATR while a
  // card stays present. Setting the same ATR again keeps the generation, so connections that
  // recorded it still match.
  if (Present && (!WasPresent || Atr != Reader.Atr)) Reader.CardGeneration = ++World().NextCardGeneration;
  // Only a change of presence counts. Swapping 3B 01 for 3B 02 in one step raises the generation
  // but not this count, which GetStatusChange reports in the upper word of the state.
  if (Present != WasPresent) ++Reader.EventCount;
  Reader.State = State;
  Reader.Atr = std::move(Atr);
  Reader.ReportedAtr = ReportedAtr;
}

}  // namespace

#if defined(_WIN32)
namespace {
// Manual-reset, set while the service runs, as Windows' own; made once, kept for the process.
HANDLE StartedEvent() {
  static const HANDLE Event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  return Event;
}
}  // namespace

void *FakeDo_SCardAccessStartedEvent() {
  TLock Lock;
  TCall Call(Lock, "SCardAccessStartedEvent", 0);
  Call.Done(SCARD_S_SUCCESS);
  return StartedEvent();
}

void FakeDo_SCardReleaseStartedEvent() {
  TLock Lock;
  TCall(Lock, "SCardReleaseStartedEvent", 0).Done(SCARD_S_SUCCESS);
}
#endif

FAKE_EXPORT void FakeCtl_Reset(void) {
  TLock Lock;
  World().Reset();
#if defined(_WIN32)
  SetEvent(StartedEvent());
#endif
}


FAKE_EXPORT void FakeCtl_SetServiceRunning(int32_t Running) {
  TLock Lock;
  auto &W = World();
  if (W.Running && !Running) ++W.ServiceRun;  // every context made so far is dead from now on
  W.Running = Running != 0;
#if defined(_WIN32)
  if (Running)
    SetEvent(StartedEvent());
  else
    ResetEvent(StartedEvent());
#endif
}

FAKE_EXPORT void FakeCtl_SetFrozen(int32_t Frozen) {
  TLock Lock;
  World().Frozen = Frozen != 0;
}

FAKE_EXPORT void FakeCtl_SetLostContextResult(uint32_t Result) {
  TLock Lock;
  World().LostContext = Result;
}

FAKE_EXPORT void FakeCtl_SetEstablishResult(uint32_t Scope, uint32_t Result) {
  TLock Lock;
  // A Result of 0 lifts an earlier refusal, since EstablishContext passes over a stored zero. Each
  // scope has its own entry, so one can be refused while another works.
  World().EstablishResult[Scope] = Result;
}

FAKE_EXPORT int32_t FakeCtl_OpenContextCount(void) {
  TLock Lock;
  auto &Contexts = World().Contexts;
  // Goes by the Released flag alone, so a context that died with the service still counts until
  // its owner releases it. FakeCtl_LiveContextCount asks CheckContext instead.
  return static_cast<int32_t>(
      std::count_if(Contexts.begin(), Contexts.end(), [](auto &C) { return !C.second.Released; }));
}

FAKE_EXPORT int32_t FakeCtl_LiveContextCount(void) {
  TLock Lock;
  auto &Contexts = World().Contexts;
  return static_cast<int32_t>(std::count_if(Contexts.begin(), Contexts.end(),
                                            [](auto &C) { return CheckContext(C.first) == SCARD_S_SUCCESS; }));
}

// Read under the bare mutex: letting go of a TLock counts as a call, which the waiting queries
// would have to look at again.
FAKE_EXPORT int32_t FakeCtl_IdleWaitCount(void) {
  std::lock_guard Lock(World().Mutex);
  if (World().Frozen) return 0;
  auto &Contexts = World().Contexts;
  return static_cast<int32_t>(std::count_if(Contexts.begin(), Contexts.end(), [](auto &C) {
    const TContext &Context = C.second;
    return Context.Waiting > 0 && Context.WaitsIdle && Context.LookedAt == World().Generation;
  }));
}

FAKE_EXPORT int32_t FakeCtl_OpenCardCount(void) {
  TLock Lock;
  auto &Cards = World().Cards;
  // ReleaseContext leaves the entries in Cards as they are, so a connection counts as held only if
  // it is open and its context has not been released either.
  return static_cast<int32_t>(std::count_if(
      Cards.begin(), Cards.end(), [](auto &C) { return C.second.Open && !ContextReleased(C.second.Context); }));
}

FAKE_EXPORT int32_t FakeCtl_AddReader(const char *Name) {
  TLock Lock;
  // Refusing a name already present keeps the lookup by name unambiguous.
  if (Name == nullptr || FindReader(Name) != nullptr) return -1;
  TReader Reader;
  Reader.Name = Name;
  // The name is kept twice: Name as given, for the control calls, and Text in the platform's
  // characters, which ListReaders and Status hand out.
  Reader.Text = FromUtf8(Name);
  World().Readers.push_back(std::move(Reader));
  return 0;
}

FAKE_EXPORT int32_t FakeCtl_RemoveReader(const char *Name) {
  TLock Lock;
  TReader *Reader = FindReader(Name);
  if (Reader == nullptr) return -1;
  // The pointer's distance from data() is the reader's index: the third reader gives 2. Later
  // readers move down, so no TReader pointer may be used after this.
  World().Readers.erase(World().Readers.begin() + (Reader - World().Readers.data()));
  return 0;
}

FAKE_EXPORT int32_t FakeCtl_SetReaderState(const char *Name, uint32_t State, const uint8_t *Atr, uint32_t AtrLength,
                                           int64_t ReportedAtrLength) {
  return WithReader(Name, [&](TReader &R) { SetReaderState(R, State, BytesOf(Atr, AtrLength), ReportedAtrLength); });
}

FAKE_EXPORT int32_t FakeCtl_SetCardProtocol(const char *Name, uint32_t Protocol) {
  return WithReader(Name, [&](TReader &R) { R.CardProtocol = Protocol; });
}

FAKE_EXPORT int32_t FakeCtl_SetConnect(const char *Name, uint32_t ShareMode, uint32_t Result, uint32_t Protocol) {
  // A script for a share mode replaces the card check and the protocol choice of Connect for that
  // mode only; the other modes go on by the reader's state.
  return WithReader(Name, [&](TReader &R) { R.Connect[ShareMode] = TConnectScript{Result, Protocol}; });
}

FAKE_EXPORT int32_t FakeCtl_SetReconnect(const char *Name, uint32_t Result, uint32_t Protocol) {
  return WithReader(Name, [&](TReader &R) { R.Reconnect = TConnectScript{Result, Protocol}; });
}

FAKE_EXPORT int32_t FakeCtl_SetCardAnswer(const char *Name, const uint8_t *Command, uint32_t CommandLength,
                                          const uint8_t *Answer, uint32_t AnswerLength, uint32_t Result) {
  return WithReader(Name, [&](TReader &R) {
    TBytes Key = BytesOf(Command, CommandLength);
    // The old entry goes first, so each command has one answer and the latest wins. Key is moved
    // only after this comparison. An empty command is a valid key: Transmit uses it as the
    // fallback.
    std::erase_if(R.Answers, [&](const auto &Entry) { return Entry.first == Key; });
    R.Answers.emplace_back(std::move(Key), TAnswer{BytesOf(Answer, AnswerLength), Result});
  });
}

FAKE_EXPORT int32_t FakeCtl_SetTransmitLength(const char *Name, int64_t ReportedLength) {
  return WithReader(Name, [&](TReader &R) { R.TransmitLength = ReportedLength; });
}

FAKE_EXPORT int32_t FakeCtl_SetAnswerDelay(const char *Name, uint32_t Milliseconds) {
  return WithReader(Name, [&](TReader &R) { R.AnswerDelayMs = Milliseconds; });
}

FAKE_EXPORT int32_t FakeCtl_SetControlAnswer(const char *Name, uint32_t Code, const uint8_t *Answer, uint32_t Length,
                                             uint32_t Result, int64_t ReportedLength) {
  return WithReader(Name, [&](TReader &R) {
    R.Controls[Code] = TAnswer{BytesOf(Answer, Length), Result, ReportedLength};
  });
}

FAKE_EXPORT int32_t FakeCtl_SetAttribute(const char *Name, uint32_t AttrId, const uint8_t *Value, uint32_t Length,
                                         int64_t ReportedLength) {
  return WithReader(Name, [&](TReader &R) {
    // SetAttrib writes to this same map, so a later write through the PC/SC call replaces the
    // scripted value.
    R.Attributes[AttrId] = TAnswer{BytesOf(Value, Length), SCARD_S_SUCCESS, ReportedLength};
  });
}

FAKE_EXPORT int32_t FakeCtl_RemoveAttribute(const char *Name, uint32_t AttrId) {
  // Removing an attribute that was not there still gives 0; only an unknown reader gives -1.
  return WithReader(Name, [&](TReader &R) { R.Attributes.erase(AttrId); });
}

FAKE_EXPORT void FakeCtl_SetListReadersLengths(int32_t SizeDelta, int32_t FillExtra) {
  TLock Lock;
  // ListReaders adds SizeDelta when asked for the size with a null buffer, and FillExtra when it
  // fills one. Zero for both brings back honest lengths.
  World().ListSizeDelta = SizeDelta;
  World().ListFillExtra = FillExtra;
}

FAKE_EXPORT void FakeCtl_FailCalls(const char *Function, uint32_t Result, int32_t Count, int32_t Skip) {
  TLock Lock;
  if (Function == nullptr) return;
  auto &Rules = World().Rules;
  // A count of 0 withdraws every rule for the function, whatever Result and Skip say. Any other
  // count adds a rule behind the earlier ones.
  if (Count == 0) {
    std::erase_if(Rules, [&](const TRule &R) { return R.Function == Function; });
    return;
  }
  Rules.push_back(TRule{Function, Result, Count, std::max(Skip, 0)});
}

FAKE_EXPORT void FakeCtl_FreezeAtCall(const char *Function, int32_t Skip) {
  TLock Lock;
  // Uses the record type of the failure rules but a list of its own, so FakeCtl_FailCalls with a
  // count of 0 does not withdraw a freeze.
  if (Function != nullptr) World().Freezes.push_back(TRule{Function, SCARD_S_SUCCESS, 1, std::max(Skip, 0)});
}

FAKE_EXPORT int32_t FakeCtl_Frozen(void) {
  TLock Lock;
  return World().Frozen ? 1 : 0;
}

FAKE_EXPORT void FakeCtl_VisitCalls(FakeCtl_CallVisitor Visit, void *Context) {
  TLock Lock;
  if (Visit != nullptr) VisitLog(Visit, Context);
}

FAKE_EXPORT int32_t FakeCtl_CallCount(const char *Function) {
  TLock Lock;
  return CountLog(Function);
}

FAKE_EXPORT uint32_t FakeCtl_ThreadNumber(void) { return ThreadNumber(); }

FAKE_EXPORT void FakeCtl_ClearCalls(void) {
  TLock Lock;
  // Only the log is emptied; readers, contexts and the scripted rules stay, so a test can count
  // calls afresh from the middle of a scenario.
  World().Log.clear();
}
