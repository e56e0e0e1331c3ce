#include "host/uKX_Smartcard.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "platform/bstr.h"
#include "tools/LX_Tools.h"

namespace kx {

namespace {

// Up to this many queued events go out one per tick, the pace a host has always seen. A longer
// queue, left by a burst of reader or service events, is brought back to this length at the
// next tick, so nothing waits behind a burst for more than about this many ticks.
constexpr std::size_t ShortQueue = 4;
constexpr char16_t ClassName[] = u"TSmartcard";

const char16_t *StateWord(TCardState State) {
  static constexpr const char16_t *Words[] = {u"unknown", u"exclusive", u"shared",
                                              u"available", u"bad card", u"no card"};
  return State < std::size(Words) ? Words[State] : Words[csUnknown];
}

// No C++ exception may cross into the host: the slots that can raise and the export run
// their work here.
template <typename F>
void Guarded(F &&Work) noexcept {
  try {
    Work();
  } catch (...) {
  }
}

// The same for an export with a result, which gives Failed when the work raised.
template <typename F>
int GuardedOr(int Failed, F &&Work) noexcept {
  try {
    return Work();
  } catch (...) {
    return Failed;
  }
}

// The vtable's first three slots take the interface type; the base serves them.
std::int32_t KX_STDCALL IntfQueryInterface(IKX_Smartcard *This, const KX_GUID *IID, void **Obj) {
  return platform::TInterfacedPersistent::QueryInterfaceSlot(This, IID, Obj);
}
std::int32_t KX_STDCALL IntfAddRef(IKX_Smartcard *This) { return platform::TInterfacedPersistent::AddRefSlot(This); }
std::int32_t KX_STDCALL IntfRelease(IKX_Smartcard *This) { return platform::TInterfacedPersistent::ReleaseSlot(This); }

// After Free the host's interface pointer still leads here. A Delphi host releases its
// interface variable when it goes out of scope or is assigned again, which comes after Free;
// so the record of a freed object stays, with a table in which every slot does nothing.
std::int32_t KX_STDCALL DeadQueryInterface(IKX_Smartcard *, const KX_GUID *, void **Obj) {
  if (Obj) *Obj = nullptr;
  return KX_E_NOINTERFACE;
}
std::int32_t KX_STDCALL DeadAddRefOrRelease(IKX_Smartcard *) { return -1; }
void KX_REGISTER_POP DeadSetLogCallback(IKX_Smartcard *, TLogCallback) {}
void KX_REGISTER DeadStartOrFree(IKX_Smartcard *) {}
void KX_REGISTER_POP DeadSetCardIDCallback(IKX_Smartcard *, TCardIDCallback) {}

const IKX_SmartcardVtbl DeadVtbl = {
    DeadQueryInterface, DeadAddRefOrRelease, DeadAddRefOrRelease, DeadSetLogCallback,
    DeadStartOrFree,    DeadSetCardIDCallback, DeadStartOrFree,
};

// The interface records of freed objects, kept reachable for as long as the library is loaded.
struct TIntfRecord {
  platform::TInterfaceRef Ref;
  TIntfRecord *NextRetired = nullptr;
};
std::atomic<TIntfRecord *> RetiredIntfs{nullptr};

platform::TInterfaceRef *NewIntfRecord(TSmartcard *Owner, const IKX_SmartcardVtbl *Table) {
  return &(new TIntfRecord{{Table, Owner}})->Ref;
}

void Retire(platform::TInterfaceRef *Intf) {
  auto *Record = reinterpret_cast<TIntfRecord *>(Intf);
  Record->Ref = {&DeadVtbl, nullptr};
  Record->NextRetired = RetiredIntfs.load(std::memory_order_relaxed);
  while (!RetiredIntfs.compare_exchange_weak(Record->NextRetired, Record, std::memory_order_release,
                                             std::memory_order_relaxed)) {
  }
}

}  // namespace

// --- event sink ---------------------------------------------------------------------------

void TSmartcardEvent::ReaderFound(TObject *, const std::u16string &ReaderName) {
  FSmartcard->Log(u"New reader found: " + ReaderName);
  FSmartcard->FEventCallback.Report(KX_EVENT_READER_FOUND, ReaderName);
}

void TSmartcardEvent::ReaderRemoved(TObject *, const std::u16string &ReaderName) {
  FSmartcard->Log(u"Removed SmartCard reader " + ReaderName);
  FSmartcard->FEventCallback.Report(KX_EVENT_READER_REMOVED, ReaderName);
}

void TSmartcardEvent::CardError(TObject *, const std::u16string &ReaderName) {
  FSmartcard->Log(u"Card error at " + ReaderName);
  FSmartcard->FEventCallback.Report(KX_EVENT_CARD_ERROR, ReaderName);
}

void TSmartcardEvent::MonitorError(TObject *, const std::u16string &Text) { FSmartcard->Log(Text); }

void TSmartcardEvent::CardRemoved(TObject *, const std::u16string &ReaderName) {
  FSmartcard->Log(u"Card removed from " + ReaderName);
  FSmartcard->FEventCallback.Report(KX_EVENT_CARD_REMOVED, ReaderName);
  FSmartcard->CardID(std::u16string());
}

void TSmartcardEvent::CardStateChanged(TObject *, const std::u16string &ReaderName, TCardState State) {
  FSmartcard->Log(u"Card state changed at " + ReaderName);
  if (FSmartcard->FFreed) return;  // freed from that line
  FSmartcard->Log(u"Card State changed in " + ReaderName + u" to " + StateWord(State));
}

// The card was read when it was seen, on a thread of the library's, and its insertion carries
// how that ended. A failed read is silent: only the first line tells the host that a card came.
void TSmartcardEvent::CardInserted(TObject *, const std::u16string &ReaderName, const TBytes &ATR,
                                   const TCardRead &Read) {
  FSmartcard->Log(u"Card inserted in " + ReaderName);
  FSmartcard->FEventCallback.Report(KX_EVENT_CARD_INSERTED, ReaderName, {}, ATR, &Read);
  if (FSmartcard->FFreed) return;  // freed from that line: nothing more for no one
  if (Read.Kind == rkID) ReportCardID(ReaderName, ATR, Read.ID);
}

void TSmartcardEvent::CardID(TObject *, const std::u16string &ReaderName, const TBytes &ATR, const TCardRead &Read) {
  ReportCardID(ReaderName, ATR, Read.ID);
}

void TSmartcardEvent::ReportCardID(const std::u16string &ReaderName, const TBytes &ATR,
                                   const std::u16string &Identifier) const {
  if (Identifier.empty()) return;  // the card gave no data
  FSmartcard->Log(u"Card ID: " + Identifier);
  FSmartcard->FEventCallback.Report(KX_EVENT_CARD_ID, ReaderName, Identifier, ATR);
  FSmartcard->CardID(Identifier);
}

void TSmartcardEvent::ReaderContext(TObject *, const std::u16string &ReaderName, TPcscResult Result) {
  if (Result == SCARD_S_SUCCESS)
    FSmartcard->Log(u"Established the context for reader " + ReaderName);
  else
    FSmartcard->Log(u"Establishing the context for reader " + ReaderName + u" failed: " + PcscResultName(Result) +
                    u", retrying");
}

// The service came after a start without it: the rest of a start follows, the readers.
void TSmartcardEvent::ServiceCame(TObject *) { FSmartcard->Log(u"SCardEstablishContext succeeded."); }

void TSmartcardEvent::EventQueued(TObject *) {
  if (!FSmartcard->FFreed) FSmartcard->FTimer->Request();
}

// One event per tick while the queue is short, a long one back to short; the timer stops with
// the queue empty, so an idle object never wakes. The entry spans the whole tick: an object
// freed from a callback goes when the tick is done, and delivers nothing more meanwhile.
void TSmartcardEvent::OnTimer(TObject *) {
  TPCSC &PCSC = *FSmartcard->FPCSC;
  const TPCSC::TEntry Entry(PCSC);
  const std::size_t Queued = PCSC.QueuedEvents();
  for (std::size_t Due = Queued > ShortQueue ? Queued - ShortQueue : 1; Due > 0 && !FSmartcard->FFreed; --Due)
    if (!PCSC.ProcessEvent()) break;  // empty, or the front held by the delivery this tick is nested in
  if (!FSmartcard->FFreed && PCSC.QueuedEvents() == 0) FSmartcard->FTimer->SetEnabled(false);
}

// --- smartcard object ---------------------------------------------------------------------

const IKX_SmartcardVtbl TSmartcard::Vtbl = {
    IntfQueryInterface, IntfAddRef, IntfRelease, SetLogCallbackSlot, StartSlot, SetCardIDCallbackSlot, FreeSlot,
};

TSmartcard::TSmartcard()
    : FPCSC(std::make_unique<TPCSC>()),
      FSmartcardEvent(std::make_unique<TSmartcardEvent>(this)),
      FTimer(std::make_unique<platform::TTimer>()),
      FIntf(NewIntfRecord(this, &Vtbl)) {
  FTimer->SetInterval(FPCSC->Periods().Tick);
  FTimer->OnTimer = TNotifyEvent::Bind<&TSmartcardEvent::OnTimer>(FSmartcardEvent.get());
  FTimer->SetEnabled(false);
  AddInterface(IID_IKX_Smartcard, FIntf);
}

TSmartcard::~TSmartcard() {
  FPCSC.reset();
  FTimer.reset();
  FSmartcardEvent.reset();
}

void TSmartcard::Free() {
  // Nothing reaches the host from here on, and its interface pointer leads to slots that do
  // nothing.
  FFreed = true;
  FLogCallback = {};
  FCardIDCallback = {};
  FEventCallback.Clear();
  Retire(FIntf);
  if (!FPCSC->Entered()) {
    delete this;
    return;
  }
  // Called from a callback: the library's frames above it still use the object. No tick starts
  // meanwhile; the manager tells when the outermost call has returned.
  FTimer->SetEnabled(false);
  FPCSC->SetOnIdle(TNotifyEvent::Bind<&TSmartcard::Idle>(this));
}

void TSmartcard::Idle(TObject *) { delete this; }

TSmartcard *TSmartcard::Alive(IKX_Smartcard *This) { return This ? FromIntf(This) : nullptr; }

void TSmartcard::SetEventCallback(TEventCallbackCode Code, void *Data) { FEventCallback.Set(Code, Data); }

TSmartcard *TSmartcard::FromIntf(IKX_Smartcard *This) {
  return static_cast<TSmartcard *>(reinterpret_cast<platform::TInterfaceRef *>(This)->Owner);
}

void TSmartcard::Log(const std::u16string &Msg) const {
  const TLogCallback Callback = FLogCallback;
  if (!Callback.Code) return;
  const platform::TBstr Sender(ClassName);
  const platform::TBstr Text(Msg);
  Callback.Code(Callback.Data, Sender.Get(), Text.Get());
}

void TSmartcard::CardID(const std::u16string &ID) const {
  const TCardIDCallback Callback = FCardIDCallback;
  if (!Callback.Code) return;
  const platform::TBstr Text(ID);
  Callback.Code(Callback.Data, Text.Get());
}

// Without the service the object waits for it: the failure line, then nothing until the
// service comes, then the lines of any start. Without the resource manager's library there is
// nothing to wait for.
void TSmartcard::Start() {
  const TPCSC::TEntry Entry(*FPCSC);  // the host may free the object from the log line
  Log(FPCSC->Valid() ? u"SCardEstablishContext succeeded." : u"SCardEstablishContext failed.");
  if (FFreed || !FPCSC->Loaded()) return;
  TSmartcardEvent *Sink = FSmartcardEvent.get();
  FPCSC->SetOnReaderFound(TOnReaderEvent::Bind<&TSmartcardEvent::ReaderFound>(Sink));
  FPCSC->SetOnReaderRemoved(TOnReaderEvent::Bind<&TSmartcardEvent::ReaderRemoved>(Sink));
  FPCSC->SetOnCardStateChanged(TOnCardStateEvent::Bind<&TSmartcardEvent::CardStateChanged>(Sink));
  FPCSC->SetOnCardInserted(TOnCardReadEvent::Bind<&TSmartcardEvent::CardInserted>(Sink));
  FPCSC->SetOnCardID(TOnCardReadEvent::Bind<&TSmartcardEvent::CardID>(Sink));
  FPCSC->SetOnCardRemoved(TOnReaderEvent::Bind<&TSmartcardEvent::CardRemoved>(Sink));
  FPCSC->SetOnCardError(TOnReaderEvent::Bind<&TSmartcardEvent::CardError>(Sink));
  FPCSC->SetOnMonitorError(TOnReaderEvent::Bind<&TSmartcardEvent::MonitorError>(Sink));
  FPCSC->SetOnReaderContext(TOnReaderContext::Bind<&TSmartcardEvent::ReaderContext>(Sink));
  FPCSC->SetOnServiceCame(TNotifyEvent::Bind<&TSmartcardEvent::ServiceCame>(Sink));
  FPCSC->SetReadCards(true);
  FPCSC->SetOnEventQueued(TNotifyEvent::Bind<&TSmartcardEvent::EventQueued>(Sink));
  const bool StartedBefore = FPCSC->MonitorReleased();
  try {
    FPCSC->Start();
  } catch (const platform::EThreadError &) {
    // Started before, the monitor thread already runs. Otherwise it could not be created and the
    // host would hear of no reader, so it is told.
    if (!StartedBefore) Log(u"Monitor thread creation failed.");
  }
}

void KX_REGISTER_POP TSmartcard::SetLogCallbackSlot(IKX_Smartcard *This, TLogCallback Callback) {
  FromIntf(This)->FLogCallback = Callback;
}

void KX_REGISTER TSmartcard::StartSlot(IKX_Smartcard *This) {
  Guarded([This] { FromIntf(This)->Start(); });
}

void KX_REGISTER_POP TSmartcard::SetCardIDCallbackSlot(IKX_Smartcard *This, TCardIDCallback Callback) {
  FromIntf(This)->FCardIDCallback = Callback;
}

void KX_REGISTER TSmartcard::FreeSlot(IKX_Smartcard *This) {
  Guarded([This] { FromIntf(This)->Free(); });
}

}  // namespace kx

// Interface assignment to the caller's variable: AddRef the new pointer, store it, Release
// the old content.
extern "C" KX_API void KX_REGISTER KX_SmartcardIntf(IKX_Smartcard **Result) {
  if (!Result) return;
  kx::Guarded([Result] {
    IKX_Smartcard *New = (new kx::TSmartcard)->Intf();
    New->lpVtbl->AddRef(New);
    IKX_Smartcard *Old = *Result;
    *Result = New;
    if (Old) Old->lpVtbl->Release(Old);
  });
}

#if !defined(_WIN32)
// The host thread's message loop, for hosts without one of their own (Windows has the thread's
// window messages). Failure is -1.
extern "C" KX_API int KX_ProcessMessages(int TimeoutMs) {
  return kx::GuardedOr(-1, [TimeoutMs] { return kx::platform::ProcessMessages(TimeoutMs); });
}

extern "C" KX_API int KX_MessageFd(void) {
  return kx::GuardedOr(-1, [] { return kx::platform::MessageFd(); });
}
#endif
