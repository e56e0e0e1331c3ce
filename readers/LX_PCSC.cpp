// The reader manager: its context, the wiring of monitor thread, queue and slots, the
// reconciliation of the reader list and the handlers the monitor thread hands over.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "readers/LX_PCSC.h"

namespace kx {
namespace {

// A card that could not be read is read again after a back-off (TPeriods::ReadRetryFirst),
// doubled after each failure up to the most, and given up as a bad card after the last try
// (about 4.5 s after its arrival).
constexpr int READ_TRIES = 8;

bool Contains(const TReaderNames &Names, const std::u16string &Name) {
  return std::any_of(Names.begin(), Names.end(), [&](const TReaderName &Each) { return Each.Text == Name; });
}

// Asks for the manager's context on a thread of its own, which the creation waits for within a
// bound. Given up by then, the request is the thread's: it releases the context the resource
// manager grants at last, and lets go of the binding.
class TContextThread : public platform::TThread {
 public:
  enum TState : int { Asking, Granted, GivenUp };

  explicit TContextThread(std::shared_ptr<TPCSCRaw> PCSCRaw) : FPCSCRaw(std::move(PCSCRaw)) {
    SetFreeOnTerminate(true);
  }

  // The set-up's result and the context, once the thread has answered.
  struct TRequest {
    std::atomic<int> State{Asking};
    TPcscResult Result = SCARD_F_INTERNAL_ERROR;
    TPcscHandle Context = NO_HANDLE;
  };
  std::shared_ptr<TRequest> Request() const { return FRequest; }

  // System scope first, then user scope, unless the request was given up meanwhile: the
  // resource manager that held the first call may have outlived the manager that asked.
  static TPcscResult Establish(const TPCSCRaw &PCSCRaw, TPcscHandle &Context, const TRequest *Request = nullptr) {
    const TPcscResult Result = PCSCRaw.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &Context);
    if (Result == SCARD_S_SUCCESS || (Request && Request->State.load() == GivenUp)) return Result;
    return PCSCRaw.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &Context);
  }

 protected:
  void Execute() override {
    FRequest->Result = Establish(*FPCSCRaw, FRequest->Context, FRequest.get());
    if (FRequest->State.exchange(Granted) == GivenUp && FRequest->Result == SCARD_S_SUCCESS)
      FPCSCRaw->SCardReleaseContext(FRequest->Context);
  }

 private:
  const std::shared_ptr<TPCSCRaw> FPCSCRaw;
  const std::shared_ptr<TRequest> FRequest = std::make_shared<TRequest>();
};

}  // namespace

TPCSC::TPCSC(const char *LibraryName) : FPCSCRaw(std::make_shared<TPCSCRaw>(LibraryName)) {
  FValid = InitContext() == SCARD_S_SUCCESS;

  FReaderListThread = std::make_unique<TReaderListThread>(FPCSCRaw, FHandOver);
  FReaderListControl = FReaderListThread->Control();
  FReaderListWaker = FReaderListThread->Waker();
  FReaderListThread->SetOnReaderListChanged(TOnReaderListChanged::Bind<&TPCSC::ReaderListChanged>(this));
  FReaderListThread->SetOnCardsChanged(TOnCardsChanged::Bind<&TPCSC::CheckCards>(this));
  FReaderListThread->SetOnContextLost(TThreadMethod::Bind<&TPCSC::ContextLost>(this));
  FReaderListThread->SetOnError(TOnMonitorError::Bind<&TPCSC::MonitorError>(this));
  FReaderListThread->SetLeftovers(FLeftovers);

  FPCSCEventList = std::make_unique<TPCSCEventList>();
  FPCSCEventList->SetOnCardInsert(TPCSCCardInsertProc::Bind<&TPCSC::EventListCardInsert>(this));
  FPCSCEventList->SetOnCardRemove(TPCSCCardRemoveProc::Bind<&TPCSC::EventListCardRemove>(this));
  FPCSCEventList->SetOnCardError(TPCSCCardErrorProc::Bind<&TPCSC::EventListCardError>(this));
  FPCSCEventList->SetOnReaderFound(TPCSCReaderFoundProc::Bind<&TPCSC::EventListReaderFound>(this));
  FPCSCEventList->SetOnReaderRemoved(TPCSCReaderRemovedProc::Bind<&TPCSC::EventListReaderRemoved>(this));
  FPCSCEventList->SetOnQueued(TThreadMethod::Bind<&TPCSC::EventQueued>(this));

  // The host-facing slots start unassigned (member defaults); detection feeds the queue.
  TPCSCEventList *Queue = FPCSCEventList.get();
  FOnReaderFoundAsync = TOnReaderEvent::Bind<&TPCSCEventList::ReaderFoundAsync>(Queue);
  FOnReaderRemovedAsync = TOnReaderEvent::Bind<&TPCSCEventList::ReaderRemovedAsync>(Queue);
  FOnCardInsertedAsync = TOnCardInsertEvent::Bind<&TPCSCEventList::CardInsertedAsync>(Queue);
  FOnCardRemovedAsync = TOnReaderEvent::Bind<&TPCSCEventList::CardRemovedAsync>(Queue);
  FOnCardErrorAsync = TOnReaderEvent::Bind<&TPCSCEventList::CardErrorAsync>(Queue);
}

TPCSC::~TPCSC() {
  // Every context still to be released is set aside first: the monitor thread releases them when
  // its loop ends, so a resource manager that does not answer cannot hold the destruction.
  for (auto &Entry : FReaderList)
    if (Entry.second->FPCSCDeviceContext != 0)
      FLeftovers->ReaderContexts.push_back(std::exchange(Entry.second->FPCSCDeviceContext, 0));
  // A context given up on is the thread's that asked for it; this one has none to hand over.
  if (FPCSCDeviceContext != 0 && !FContextGivenUp)
    FLeftovers->ManagerContext = std::exchange(FPCSCDeviceContext, 0);
  FLeftovers->Ready.store(true, std::memory_order_release);

  FReaderListControl->Terminate();
  if (FReaderListThread) {
    // Never started, so it cannot end: it goes at once, with its context.
    FReaderListThread.reset();
  } else {
    // The host thread is busy here, so a hand-over the monitor waits for could only run against
    // a manager that is going away: drop it and refuse later ones, which ends the monitor's loop.
    FHandOver.Cancel();
    // Ended from inside one of its hand-overs, the monitor waits for this very call and is in no
    // wait: it ends once the call has returned, finds the stop request and calls nothing more
    // but the releases of its end.
    if (!FInHandOver) StopMonitor();
  }

  for (auto &Entry : FReaderList) Entry.second.reset();
  FReaderList.clear();
  FPCSCEventList.reset();

  // Without a monitor that ran, nobody else releases them.
  if (!FReaderListControl->Started()) FLeftovers->Release(*FPCSCRaw);
  // The last owner unloads the library: this manager, or a monitor thread that is still inside
  // the resource manager and frees the binding when its loop ends.
  FPCSCRaw.reset();
}

// A thread of its own ends the monitor's wait: a resource manager that does not answer (a
// stopped daemon) would hold the destruction in the call that ends it. The monitor may already
// have freed itself, so it is waited for on its control rather than the object. Ended or given
// up on, the thread that wakes it is stopped then: it starts no call after the destruction,
// and one the resource manager holds is not waited out.
void TPCSC::StopMonitor() {
  const TPeriods &Periods = FPCSCRaw->Periods();
  const auto Waking = TReaderListThread::StopWaiting(FReaderListWaker, *FReaderListControl);
  FReaderListControl->WaitFor(Periods.StopWait);
  if (!Waking) return;
  Waking->Terminate();
  Waking->WaitFor(Periods.WakeEndWait);
}

void TLeftovers::Release(const TPCSCRaw &PCSCRaw) {
  for (const TPcscHandle Context : ReaderContexts) PCSCRaw.SCardReleaseContext(Context);
  if (ManagerContext != 0) {
    PCSCRaw.SCardCancel(ManagerContext);
    PCSCRaw.SCardReleaseContext(ManagerContext);
  }
}

// A resource manager that has not answered within the bound counts as refusing: the manager is
// not valid, and the context it may grant later is released unused.
TPcscResult TPCSC::InitContext() {
  if (!FPCSCRaw->Initialize()) return SCARD_F_INTERNAL_ERROR;
  auto Thread = std::make_unique<TContextThread>(FPCSCRaw);
  const auto Request = Thread->Request();
  const platform::TThreadControl Control = Thread->Control();
  try {
    Thread->Start();
    Thread.release();  // it frees itself
  } catch (const platform::EThreadError &) {
    return EstablishContext();  // no thread to be had: asked here, without the bound
  }
  Control.WaitFor(FPCSCRaw->Periods().ContextWait);
  int Asking = TContextThread::Asking;
  if (Request->State.compare_exchange_strong(Asking, TContextThread::GivenUp)) {
    FContextGivenUp = true;
    return SCARD_E_TIMEOUT;
  }
  FPCSCDeviceContext = Request->Context;
  return Request->Result;
}

TPcscResult TPCSC::EstablishContext() { return TContextThread::Establish(*FPCSCRaw, FPCSCDeviceContext); }

void TPCSC::Start() {
  // Once started the thread may have freed itself already, so it is not asked again.
  if (!FReaderListThread) throw platform::EThreadError("the monitor thread has been started before");
  FReaderListThread->Start();
  FReaderListThread.release();  // it frees itself when its loop ends
}

bool TPCSC::ProcessEvent() {
  if (!FPCSCEventList) return false;
  const TEntry Entry(*this);
  return FPCSCEventList->ProcessEvent();
}

TPCSC::TEntry::TEntry(TPCSC &AOwner, bool AHandOver) : FOwner(AOwner), FOuterHandOver(AOwner.FInHandOver) {
  ++FOwner.FEntered;
  FOwner.FInHandOver = AHandOver;
}

TPCSC::TEntry::~TEntry() {
  if (--FOwner.FEntered == 0 && FOwner.FOnIdle) {
    FOwner.FOnIdle(&FOwner);  // may free the manager: nothing of it is touched after
    return;
  }
  FOwner.FInHandOver = FOuterHandOver;
}

TPCSCReader *TPCSC::GetPCSCReader(const std::u16string &ReaderName) const {
  for (const auto &Entry : FReaderList)
    if (Entry.first == ReaderName) return Entry.second.get();
  return nullptr;
}

// A host callback can come from here (a removed reader's card), so this is an entry too.
bool TPCSC::ReaderListChanged(TReaderNames &Readers, bool Listed) {
  const TEntry Entry(*this, true);
  if (Listed) {
    RenewLostContext();
    ReconcileReaderList(Readers);
  } else {
    FContextLost = false;  // its own listing finds out, and makes a new one
    UpdateReaderList(Readers);
  }
  return RetryPending();
}
// Only the readers whose record changed are checked. A reader whose context could not be made
// (the service refused it, or failed for a while) cannot read its card: it stays as it was and
// tries again at each check until it has one, then reads its details and its card.
bool TPCSC::CheckCards(const TReaderStates &States) {
  const TEntry Entry(*this, true);
  RenewLostContext();
  ReportFoundReaders();
  for (std::size_t I = 0; I < States.ReaderCount(); ++I) {
    const TSCardReaderStateA &Record = States.Reader(I);
    if (!(Record.dwEventState & SCARD_STATE_CHANGED)) continue;
    TPCSCReader *Reader = GetPCSCReader(States.ReaderName(I));
    if (!Reader) continue;
    if (Reader->FPCSCDeviceContext == 0) {
      if (Reader->EstablishContext() != SCARD_S_SUCCESS) continue;
      if (FOnReaderContext) FOnReaderContext(this, Reader->FReaderName.Text, SCARD_S_SUCCESS);
      if (FGetReaderDetails) Reader->ReadReaderDetails();
    }
    Reader->CheckCardState(Record);
    if (Reader->ReadPending() && std::chrono::steady_clock::now() >= Reader->FReadDue) IdentifyCard(*Reader, true);
  }
  return RetryPending();
}

// Any reader of the list, not only those a check just visited: a wait that saw another reader's
// card must not end the retries of one still without a context or still to be read.
bool TPCSC::RetryPending() const {
  return FContextLost || std::any_of(FReaderList.begin(), FReaderList.end(), [](const auto &Entry) {
    return Entry.second->FPCSCDeviceContext == 0 || Entry.second->ReadPending();
  });
}

void TPCSC::IdentifyCard(TPCSCReader &Reader, bool Retry) {
  if (!FOnCardArrived) return;
  if (FOnCardArrived(this, Reader.FReaderName.Text, Retry)) {
    Reader.FReadFailures = 0;
    return;
  }
  if (++Reader.FReadFailures >= READ_TRIES) {
    Reader.CardUnreadable();  // raises the card-state change, which queues the card error
    return;
  }
  const TPeriods &Periods = FPCSCRaw->Periods();
  const std::uint32_t Backoff = std::min(Periods.ReadRetryFirst << (Reader.FReadFailures - 1), Periods.ReadRetryMost);
  Reader.FReadDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(Backoff);
}

// The monitor's context was lost with the service, which lists no reader any more; the manager's
// went with it.
void TPCSC::ContextLost() {
  FContextLost = true;  // renewed by the next handler
  ReconcileReaderList({});
}

void TPCSC::MonitorError(const std::u16string &Text) {
  if (FOnMonitorError) FOnMonitorError(this, Text);
}

void TPCSC::UpdateReaderList(TReaderNames &Names) {
  ListReaders(Names);
  ReconcileReaderList(Names);
}

// A failed query is tried once more, on a new context when the failure says the old one is lost.
void TPCSC::ListReaders(TReaderNames &List) {
  for (bool Retried = false;; Retried = true) {
    const TPcscResult Result = FListQuery.Query(*FPCSCRaw, FPCSCDeviceContext, List);
    if (Result == SCARD_S_SUCCESS || Retried) return;
    if (IsContextLost(Result)) RenewContext();
  }
}

// The lost context is released so that a service that comes and goes leaves no context behind.
TPcscResult TPCSC::RenewContext() {
  if (FPCSCDeviceContext != 0) FPCSCRaw->SCardReleaseContext(FPCSCDeviceContext);
  FPCSCDeviceContext = 0;
  return EstablishContext();
}

// Where the monitor lists the readers nothing of the manager's would notice that the service
// took its context away: it is made anew from the handlers, until the service grants one.
void TPCSC::RenewLostContext() {
  if (FContextLost) FContextLost = RenewContext() != SCARD_S_SUCCESS;
}

// A reader found is watched by the monitor's next wait, which reports its card at once (its
// record starts unaware): its found event is queued with that first report, so that the host
// hears of its card before its found event is delivered.
void TPCSC::ReconcileReaderList(const TReaderNames &Names) {
  for (std::size_t I = FReaderList.size(); I-- > 0;) {
    if (Contains(Names, FReaderList[I].first)) continue;
    // Gone before its first report: found and removed all the same.
    ReportFound(*FReaderList[I].second);
    // A host that follows presence learns that the card went with its reader.
    FReaderList[I].second->CardGone();
    if (FOnReaderRemovedAsync) FOnReaderRemovedAsync(this, FReaderList[I].first);
    FReaderList[I].second.reset();
    FReaderList.erase(FReaderList.begin() + static_cast<std::ptrdiff_t>(I));
  }
  for (const TReaderName &Listed : Names) {
    const std::u16string &Name = Listed.Text;
    if (GetPCSCReader(Name)) continue;
    auto Reader = std::make_unique<TPCSCReader>(Listed, FPCSCRaw.get());
    Reader->SetOnCardStateChanged(TOnPCSCReaderEvent::Bind<&TPCSC::ReaderCardStateChanged>(this));
    TPCSCReader &Added = *FReaderList.emplace_back(Name, std::move(Reader)).second;
    // Said once: it is tried again at each check until it gets one (pcscd beyond its limit of
    // contexts refuses them until other clients let go of theirs).
    if (Added.FPCSCDeviceContext == 0 && FOnReaderContext) FOnReaderContext(this, Name, Added.FContextResult);
    if (FGetReaderDetails) Added.ReadReaderDetails();
    Added.FFoundPending = true;
  }
}

void TPCSC::ReportFound(TPCSCReader &Reader) {
  if (!std::exchange(Reader.FFoundPending, false)) return;
  if (FOnReaderFoundAsync) FOnReaderFoundAsync(this, Reader.FReaderName.Text);
}

// Every wait after a reconciliation watches the readers it found, so a wait that reports cards
// reports theirs.
void TPCSC::ReportFoundReaders() {
  for (auto &Entry : FReaderList) ReportFound(*Entry.second);
}

void TPCSC::ReaderCardStateChanged(TPCSCReader *Reader) {
  const TCardState State = Reader->FCardState;
  const std::u16string ReaderName = Reader->FReaderName.Text;
  if (FOnCardStateChanged) FOnCardStateChanged(this, ReaderName);
  switch (State) {
    case csAvailable:
    case csShared:  // raised for shared use only when the card is new: it is read the same way
      IdentifyCard(*Reader, false);
      if (FOnCardInsertedAsync) FOnCardInsertedAsync(this, ReaderName, Reader->FATR);
      break;
    case csNoCard:
      if (FOnCardRemovedAsync) FOnCardRemovedAsync(this, ReaderName);
      break;
    case csBadCard:
      if (FOnCardErrorAsync) FOnCardErrorAsync(this, ReaderName);
      break;
    default:
      break;
  }
}

void TPCSC::EventListCardInsert(const std::u16string &ReaderName, const std::u16string &ATR) {
  if (FOnCardInserted) FOnCardInserted(this, ReaderName, HexStringToBytes(ATR));
}

void TPCSC::EventListCardRemove(const std::u16string &ReaderName) {
  if (FOnCardRemoved) FOnCardRemoved(this, ReaderName);
}

void TPCSC::EventListCardError(const std::u16string &ReaderName) {
  if (FOnCardError) FOnCardError(this, ReaderName);
}

void TPCSC::EventListReaderFound(const std::u16string &ReaderName) {
  if (FOnReaderFound) FOnReaderFound(this, ReaderName);
}

void TPCSC::EventListReaderRemoved(const std::u16string &ReaderName) {
  if (FOnReaderRemoved) FOnReaderRemoved(this, ReaderName);
}

void TPCSC::EventQueued() {
  if (FOnEventQueued) FOnEventQueued(this);
}

}  // namespace kx
