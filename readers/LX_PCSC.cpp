// The reader manager: its context, the wiring of monitor thread, mailbox, queue and slots; the
// reader watch: the reconciliation of the reader list, the card checks and the card reads.
#include <algorithm>
#include <atomic>
#include <set>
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

const TBytes GET_DATA_UID = {0xFF, 0xCA, 0x00, 0x00, 0x00};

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

// One read of a card's UID with GET DATA, on a thread of its own: a card that takes seconds to
// answer, or a resource manager that hangs in its driver, holds this thread alone. The
// connection stays open for the watch, unless the card went meanwhile. The watch owns the
// thread and waits for it before it goes; the reader is let go of when the read is done, so a
// reader removed meanwhile goes with its context then.
class TCardReadThread : public platform::TThread {
 public:
  TCardReadThread(std::shared_ptr<TPCSCRaw> PCSCRaw, std::shared_ptr<TPCSCReader> Reader,
                  std::shared_ptr<TMailbox> Mailbox, std::shared_ptr<TPosted> Item, bool MayRetry)
      : FPCSCRaw(std::move(PCSCRaw)), FReader(std::move(Reader)), FContext(FReader->FPCSCDeviceContext),
        FMailbox(std::move(Mailbox)), FItem(std::move(Item)), FJob(FReader->FRead), FMayRetry(MayRetry) {}

  // The read itself, on whichever thread runs it.
  void Read() {
    TCardRead Result = ReadUID();
    const bool Read = Result.Kind != rkFailed;
    bool Abandoned;
    {
      const std::lock_guard Lock(FJob->Mutex);
      Abandoned = FJob->Abandoned;
      FJob->Read = Read;
      FJob->Done = true;
    }
    // The card went: the connection is of no use to anyone.
    if (Abandoned) FReader->Disconnect(SCARD_UNPOWER_CARD);
    Result.Retrying = !Read && FMayRetry && !Abandoned;
    FMailbox->Complete(FItem, Result);
  }

  // The watch's end (its thread): a read still under way is asked to end where the resource
  // manager can end it (a card's wait, on Windows); a call it cannot end is waited out.
  void Cancel() const {
    if (!Control().Finished()) FPCSCRaw->SCardCancel(FContext);
  }

 protected:
  void Execute() override {
    Read();
    FReader.reset();
  }

 private:
  TCardRead ReadUID() {
    TCardRead Result;
    Result.Kind = rkFailed;
    Result.Result = FReader->Connect(SCARD_SHARE_SHARED);
    if (Result.Result != SCARD_S_SUCCESS) return Result;
    TBytes Answer;
    std::uint16_t SW12 = 0;
    Result.Result = FReader->TransmitSW(GET_DATA_UID, Answer, SW12);
    if (Result.Result != SCARD_S_SUCCESS) {
      // A later read starts from a connection of its own.
      FReader->Disconnect(SCARD_LEAVE_CARD);
      return Result;
    }
    Result.Result = SCARD_S_SUCCESS;
    // The status word is not looked at: any data byte counts as an identifier.
    if (Answer.empty()) {
      Result.Kind = rkNoData;
      Result.SW12 = SW12;
    } else {
      Result.Kind = rkID;
      Result.ID = BytesToHexString(Answer);
    }
    return Result;
  }

  const std::shared_ptr<TPCSCRaw> FPCSCRaw;  // loaded while the reader may call it
  std::shared_ptr<TPCSCReader> FReader;      // until the read is done
  const TPcscHandle FContext;                // the reader's, which the read is made on
  const std::shared_ptr<TMailbox> FMailbox;
  const std::shared_ptr<TPosted> FItem;
  const std::shared_ptr<TCardReadJob> FJob;
  const bool FMayRetry;
};

// --- mailbox ------------------------------------------------------------------------------

void TMailbox::Post(std::vector<std::shared_ptr<TPosted>> Items) {
  if (Items.empty()) return;
  std::unique_lock Lock(FMutex);
  for (auto &Item : Items) FItems.push_back(std::move(Item));
  Wake(Lock);
}

void TMailbox::Complete(const std::shared_ptr<TPosted> &Item, const TCardRead &Read) {
  std::unique_lock Lock(FMutex);
  if (Item->Event) Item->Event->SetRead(Read);
  Item->Pending = false;
  Wake(Lock);
}

// One delivery posted at a time: it takes whatever came until it runs. Posted unlocked, as on
// the host thread itself it runs at once.
void TMailbox::Wake(std::unique_lock<std::mutex> &Lock) {
  if (std::exchange(FWoken, true)) return;
  Lock.unlock();
  FHandOver.Post(FDeliver);
}

// A reader with a read under way is held whole: its notice, its found event and its insertion
// reach the host together once the card is read, in their order. The readers' found events keep
// their order too: one held holds the found events after it, and with them their readers.
std::vector<std::shared_ptr<TPosted>> TMailbox::Take() {
  std::vector<std::shared_ptr<TPosted>> Ready;
  std::set<std::u16string> Held;
  bool FoundHeld = false;
  const std::lock_guard Lock(FMutex);
  FWoken = false;
  for (const auto &Item : FItems)
    if (Item->Pending) Held.insert(Item->Reader);
  for (auto Item = FItems.begin(); Item != FItems.end();) {
    const TPosted &Each = **Item;
    const bool OfReader = Each.Kind != TPosted::MonitorError && Each.Kind != TPosted::ServiceCame;
    const bool Found = Each.Kind == TPosted::Queued && Each.Event->EventType() == evReaderFound;
    if (OfReader && (Held.count(Each.Reader) || (Found && FoundHeld))) {
      FoundHeld = FoundHeld || Found;
      Held.insert(Each.Reader);
      ++Item;
      continue;
    }
    Ready.push_back(std::move(*Item));
    Item = FItems.erase(Item);
  }
  return Ready;
}

// --- the manager, on the host thread -------------------------------------------------------

TPCSC::TPCSC(const char *LibraryName)
    : FPCSCRaw(std::make_shared<TPCSCRaw>(LibraryName)),
      FMailbox(std::make_shared<TMailbox>(FHandOver, TThreadMethod::Bind<&TPCSC::Deliver>(this))) {
  TPcscHandle Context = NO_HANDLE;
  FValid = InitContext(Context) == SCARD_S_SUCCESS;
  FWatch = std::make_shared<TReaderWatch>(FPCSCRaw, FMailbox, Context);

  FReaderListThread = std::make_unique<TReaderListThread>(FPCSCRaw);
  FReaderListControl = FReaderListThread->Control();
  FReaderListWaker = FReaderListThread->Waker();
  TReaderWatch *Watch = FWatch.get();
  FReaderListThread->SetOnReaderListChanged(TOnReaderListChanged::Bind<&TReaderWatch::ReaderListChanged>(Watch));
  FReaderListThread->SetOnCardsChanged(TOnCardsChanged::Bind<&TReaderWatch::CheckCards>(Watch));
  FReaderListThread->SetOnContextLost(TThreadMethod::Bind<&TReaderWatch::ContextLost>(Watch));
  FReaderListThread->SetOnServiceCame(TThreadMethod::Bind<&TReaderWatch::ServiceCame>(Watch));
  FReaderListThread->SetOnError(TOnMonitorError::Bind<&TReaderWatch::MonitorError>(Watch));
  FReaderListThread->SetKept(FWatch);

  FPCSCEventList = std::make_unique<TPCSCEventList>();
  FPCSCEventList->SetOnCardInsert(TPCSCCardInsertProc::Bind<&TPCSC::EventListCardInsert>(this));
  FPCSCEventList->SetOnCardID(TPCSCCardIDProc::Bind<&TPCSC::EventListCardID>(this));
  FPCSCEventList->SetOnCardRemove(TPCSCCardRemoveProc::Bind<&TPCSC::EventListCardRemove>(this));
  FPCSCEventList->SetOnCardError(TPCSCCardErrorProc::Bind<&TPCSC::EventListCardError>(this));
  FPCSCEventList->SetOnReaderFound(TPCSCReaderFoundProc::Bind<&TPCSC::EventListReaderFound>(this));
  FPCSCEventList->SetOnReaderRemoved(TPCSCReaderRemovedProc::Bind<&TPCSC::EventListReaderRemoved>(this));
  FPCSCEventList->SetOnQueued(TThreadMethod::Bind<&TPCSC::EventQueued>(this));
}

// Nothing here calls the resource manager: the watch, with the readers and the contexts, is the
// monitor's, and goes on the monitor's thread when its loop ends.
TPCSC::~TPCSC() {
  // No delivery runs against a manager that is going away.
  FHandOver.Cancel();
  FWatch.reset();  // the monitor's hold of it is the last
  if (FReaderListThread)
    EndUnstarted();
  else
    StopMonitor();
  FPCSCEventList.reset();
  // The last owner unloads the library: this manager, or a monitor thread that is still inside
  // the resource manager (or waits for a card read that is) and frees the binding when it ends.
  FPCSCRaw.reset();
}

// A thread of its own ends the monitor's wait: a resource manager that does not answer (a
// stopped daemon) would hold the destruction in the call that ends it. The monitor may already
// have freed itself, so it is waited for on its control rather than the object. Ended or given
// up on, the thread that wakes it is stopped then: it starts no call after the destruction,
// and one the resource manager holds is not waited out.
//
// A monitor without a context waits for the service: in its back-off, which the stop ends at
// once, or in the request for a context, which nothing ends and after which it starts no call
// but its releases. Free returns at once then, as while the service is missing nothing else
// holds it.
void TPCSC::StopMonitor() {
  const TPeriods &Periods = FPCSCRaw->Periods();
  // Asked before the stop request, at which the monitor lets go of its context as it ends (and
  // then waits for its card reads).
  const bool Waiting = FReaderListWaker->Context.load() != 0;
  FReaderListControl->Terminate();
  const auto Waking = TReaderListThread::StopWaiting(FReaderListWaker, *FReaderListControl);
  FReaderListControl->WaitFor(Waiting ? Periods.StopWait : Periods.WakeEndWait);
  if (!Waking) return;
  Waking->Terminate();
  Waking->WaitFor(Periods.WakeEndWait);
}

// Started with its stop already requested, the monitor runs no wait: it lets go of the watch,
// whose end releases the manager's context, and ends. Within the stop's bound, as for a monitor
// that ran. Without a thread to be had (or without the resource manager's library, and so
// without a context) the watch goes here.
void TPCSC::EndUnstarted() {
  FReaderListControl->Terminate();
  if (Loaded()) {
    try {
      FReaderListThread->Start();
      FReaderListThread.release();  // it frees itself
      FReaderListControl->WaitFor(FPCSCRaw->Periods().StopWait);
      return;
    } catch (const platform::EThreadError &) {
    }
  }
  FReaderListThread.reset();
}

// A resource manager that has not answered within the bound counts as refusing: the manager is
// not valid, and the context it may grant later is released unused.
TPcscResult TPCSC::InitContext(TPcscHandle &Context) {
  if (!FPCSCRaw->Initialize()) return SCARD_F_INTERNAL_ERROR;
  auto Thread = std::make_unique<TContextThread>(FPCSCRaw);
  const auto Request = Thread->Request();
  const platform::TThreadControl Control = Thread->Control();
  try {
    Thread->Start();
    Thread.release();  // it frees itself
  } catch (const platform::EThreadError &) {
    // No thread to be had: asked here, without the bound.
    const TPcscResult Result = TContextThread::Establish(*FPCSCRaw, Context);
    if (Result != SCARD_S_SUCCESS) Context = NO_HANDLE;
    return Result;
  }
  Control.WaitFor(FPCSCRaw->Periods().ContextWait);
  int Asking = TContextThread::Asking;
  if (Request->State.compare_exchange_strong(Asking, TContextThread::GivenUp)) return SCARD_E_TIMEOUT;
  if (Request->Result == SCARD_S_SUCCESS) Context = Request->Context;
  return Request->Result;
}

void TPCSC::Start() {
  // Once started the thread may have freed itself already, so it is not asked again.
  if (!FReaderListThread) throw platform::EThreadError("the monitor thread has been started before");
  if (!Loaded()) return;  // no resource manager to wait for
  FReaderListThread->Start();
  FReaderListThread.release();  // it frees itself when its loop ends
}

bool TPCSC::ProcessEvent() {
  if (!FPCSCEventList) return false;
  const TEntry Entry(*this);
  return FPCSCEventList->ProcessEvent();
}

TPCSC::TEntry::TEntry(TPCSC &AOwner) : FOwner(AOwner) { ++FOwner.FEntered; }

TPCSC::TEntry::~TEntry() {
  if (--FOwner.FEntered == 0 && FOwner.FOnIdle) FOwner.FOnIdle(&FOwner);  // may free the manager
}

bool TPCSC::KnowsReader(const std::u16string &ReaderName) const {
  return std::find(FKnownReaders.begin(), FKnownReaders.end(), ReaderName) != FKnownReaders.end();
}

// Each item in its turn; one a host callback fails is reported, and the others still come. An
// owner freed from a callback goes once this returns (the entry), and is told nothing more.
void TPCSC::Deliver() {
  const TEntry Entry(*this);
  for (const auto &Item : FMailbox->Take()) {
    if (FOnIdle) return;  // the owner is going
    try {
      DeliverOne(*Item);
    } catch (...) {
      const std::u16string Text = TReaderListThread::ErrorText();
      if (FOnMonitorError && !FOnIdle) FOnMonitorError(this, Text);
    }
  }
}

void TPCSC::DeliverOne(TPosted &Item) {
  switch (Item.Kind) {
    case TPosted::Queued:
      FPCSCEventList->Queue(std::move(Item.Event));
      break;
    case TPosted::CardRead:
      // A read that failed again says nothing new; its last failure makes the card a bad card.
      if (Item.Event->Read().Kind == rkID)
        FPCSCEventList->CardRead(Item.Reader, Item.Event->ATR(), Item.Event->Read());
      break;
    case TPosted::CardState:
      if (FOnCardStateChanged) FOnCardStateChanged(this, Item.Reader, Item.State);
      break;
    case TPosted::ReaderContext:
      if (FOnReaderContext) FOnReaderContext(this, Item.Reader, Item.Result);
      break;
    case TPosted::MonitorError:
      if (FOnMonitorError) FOnMonitorError(this, Item.Text);
      break;
    case TPosted::ServiceCame:
      FValid = true;
      if (FOnServiceCame) FOnServiceCame(this);
      break;
    case TPosted::ReaderKnown:
      FKnownReaders.push_back(Item.Reader);
      break;
    case TPosted::ReaderGone:
      std::erase(FKnownReaders, Item.Reader);
      break;
  }
}

void TPCSC::EventListCardInsert(const std::u16string &ReaderName, const TBytes &ATR, const TCardRead &Read) {
  if (FOnCardInserted) FOnCardInserted(this, ReaderName, ATR, Read);
}

void TPCSC::EventListCardID(const std::u16string &ReaderName, const TBytes &ATR, const TCardRead &Read) {
  if (FOnCardID) FOnCardID(this, ReaderName, ATR, Read);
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

// --- the watch, on the monitor thread ------------------------------------------------------

// Without a context at the start (NO_HANDLE) the service is not there yet: the first handler
// asks anew.
TReaderWatch::TReaderWatch(std::shared_ptr<TPCSCRaw> PCSCRaw, std::shared_ptr<TMailbox> Mailbox, TPcscHandle Context)
    : FPCSCRaw(std::move(PCSCRaw)), FMailbox(std::move(Mailbox)), FPCSCDeviceContext(Context),
      FContextLost(Context == NO_HANDLE), FAwaitedService(FContextLost) {}

// The reads under way end first, however long the resource manager holds them (the wait is
// the monitor's, at its end): once the watch has gone, no read of its calls the resource
// manager any more, and the readers' contexts are released here.
TReaderWatch::~TReaderWatch() {
  // A card being read is given up: its read lets go of the connection when it is done.
  for (auto &Entry : FReaderList) {
    if (Entry.second->FRead) {
      Entry.second->SetOnCardStateChanged({});  // nobody to tell
      Entry.second->LoseCard(csNoCard);
    }
  }
  for (const auto &Read : FReads) Read->Cancel();
  for (const auto &Read : FReads)
    while (!Read->Control().WaitFor(FPCSCRaw->Periods().StopWait)) {
    }
  FReads.clear();
  for (auto &Entry : FReaderList) Entry.second.reset();
  if (HasContext()) {
    FPCSCRaw->SCardCancel(FPCSCDeviceContext);
    FPCSCRaw->SCardReleaseContext(FPCSCDeviceContext);
  }
}

TPcscResult TReaderWatch::EstablishContext() {
  const TPcscResult Result = TContextThread::Establish(*FPCSCRaw, FPCSCDeviceContext);
  if (Result != SCARD_S_SUCCESS) FPCSCDeviceContext = 0;
  return Result;
}

void TReaderWatch::Post(TPosted Item) { FBatch.push_back(std::make_shared<TPosted>(std::move(Item))); }

std::shared_ptr<TPosted> TReaderWatch::Reserve(TPosted Item) {
  Item.Pending = true;
  Post(std::move(Item));
  return FBatch.back();
}

TReaderWatch::TFlush::~TFlush() { FWatch.FMailbox->Post(std::move(FWatch.FBatch)); }

TPCSCReader *TReaderWatch::GetPCSCReader(const std::u16string &ReaderName) const {
  for (const auto &Entry : FReaderList)
    if (Entry.first == ReaderName) return Entry.second.get();
  return nullptr;
}

void TReaderWatch::Queue(std::unique_ptr<TPCSCEvent> Event) {
  TPosted Item;
  Item.Reader = Event->ReaderName();
  Item.Event = std::move(Event);
  Post(std::move(Item));
}

bool TReaderWatch::ReaderListChanged(TReaderNames &Readers, bool Listed) {
  const TFlush Flush(*this);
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
// tries again at each check until it has one, then reads its details and its card. A reader
// whose card is being read is left to the read, and looked at again once it is done (the next
// wait, bounded meanwhile, reports every reader anew).
bool TReaderWatch::CheckCards(const TReaderStates &States) {
  const TFlush Flush(*this);
  RenewLostContext();
  ReportFoundReaders();
  for (auto &Entry : FReaderList)
    if (Entry.second->FRead && Entry.second->FRead->IsDone()) ReadDone(*Entry.second);
  for (std::size_t I = 0; I < States.ReaderCount(); ++I) {
    const TSCardReaderStateA &Record = States.Reader(I);
    if (!(Record.dwEventState & SCARD_STATE_CHANGED)) continue;
    TPCSCReader *Reader = GetPCSCReader(States.ReaderName(I));
    if (!Reader || Reader->Reading()) continue;
    if (Reader->FPCSCDeviceContext == 0) {
      if (Reader->EstablishContext() != SCARD_S_SUCCESS) continue;
      TPosted Item;
      Item.Kind = TPosted::ReaderContext;
      Item.Reader = Reader->FReaderName.Text;
      Post(std::move(Item));
      if (GetReaderDetails) Reader->ReadReaderDetails();
    }
    Reader->CheckCardState(Record);
    if (Reader->ReadPending() && !Reader->Reading() && std::chrono::steady_clock::now() >= Reader->FReadDue)
      ReadCard(*Reader, true);
  }
  return RetryPending();
}

// Any reader of the list, not only those a check just visited: a wait that saw another reader's
// card must not end the retries of one still without a context, still to be read, or being read.
bool TReaderWatch::RetryPending() const {
  return FContextLost || std::any_of(FReaderList.begin(), FReaderList.end(), [](const auto &Entry) {
    return Entry.second->FPCSCDeviceContext == 0 || Entry.second->ReadPending() || Entry.second->Reading();
  });
}

void TReaderWatch::ReadDone(TPCSCReader &Reader) {
  const bool Read = std::exchange(Reader.FRead, nullptr)->Read;
  if (Read) {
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

// The reader's later items wait in the mailbox for the read's: its insertion's (Retry false),
// or its card-ID event's.
void TReaderWatch::ReadCard(TPCSCReader &Reader, bool Retry) {
  std::shared_ptr<TPCSCReader> Held;
  for (const auto &Entry : FReaderList)
    if (Entry.second.get() == &Reader) Held = Entry.second;
  TPosted Item;
  Item.Reader = Reader.FReaderName.Text;
  if (Retry) {
    Item.Kind = TPosted::CardRead;
    Item.Event = std::make_unique<TPCSCCardIDEvent>(Item.Reader, Reader.FATR, TCardRead{});
  } else {
    Item.Event = std::make_unique<TPCSCCardInsertEvent>(Item.Reader, Reader.FATR);
  }
  Reader.FRead = std::make_shared<TCardReadJob>();
  auto Thread = std::make_unique<TCardReadThread>(FPCSCRaw, std::move(Held), FMailbox,
                                                  Reserve(std::move(Item)),
                                                  Reader.FReadFailures + 1 < READ_TRIES);
  // The reads that have ended go here, rather than on a check of their own.
  std::erase_if(FReads, [](const auto &Each) { return Each->Control().Finished(); });
  try {
    Thread->Start();
  } catch (const platform::EThreadError &) {
    Thread->Read();  // no thread to be had: read here
    return;
  }
  FReads.push_back(std::move(Thread));
}

// The monitor's context was lost with the service, which lists no reader any more; the manager's
// went with it.
void TReaderWatch::ContextLost() {
  const TFlush Flush(*this);
  FContextLost = true;  // renewed by the next handler
  ReconcileReaderList({});
}

void TReaderWatch::ServiceCame() {
  if (!FAwaitedService) return;
  const TFlush Flush(*this);
  TPosted Item;
  Item.Kind = TPosted::ServiceCame;
  Post(std::move(Item));
}

void TReaderWatch::MonitorError(const std::u16string &Text) {
  const TFlush Flush(*this);
  TPosted Item;
  Item.Kind = TPosted::MonitorError;
  Item.Text = Text;
  Post(std::move(Item));
}

void TReaderWatch::UpdateReaderList(TReaderNames &Names) {
  ListReaders(Names);
  ReconcileReaderList(Names);
}

// A failed query is tried once more, on a new context when the failure says the old one is lost.
void TReaderWatch::ListReaders(TReaderNames &List) {
  for (bool Retried = false;; Retried = true) {
    const TPcscResult Result = FListQuery.Query(*FPCSCRaw, FPCSCDeviceContext, List);
    if (Result == SCARD_S_SUCCESS || Retried) return;
    if (IsContextLost(Result)) RenewContext();
  }
}

// The lost context is released so that a service that comes and goes leaves no context behind.
TPcscResult TReaderWatch::RenewContext() {
  if (HasContext()) FPCSCRaw->SCardReleaseContext(FPCSCDeviceContext);
  FPCSCDeviceContext = 0;
  return EstablishContext();
}

// Where the monitor lists the readers nothing of the manager's would notice that the service
// took its context away: it is made anew from the handlers, until the service grants one.
void TReaderWatch::RenewLostContext() {
  if (FContextLost) FContextLost = RenewContext() != SCARD_S_SUCCESS;
}

// A reader found is watched by the monitor's next wait, which reports its card at once (its
// record starts unaware): its found event is queued with that first report, so that the host
// hears of its card before its found event is delivered.
void TReaderWatch::ReconcileReaderList(const TReaderNames &Names) {
  for (std::size_t I = FReaderList.size(); I-- > 0;) {
    if (Contains(Names, FReaderList[I].first)) continue;
    // Gone before its first report: found and removed all the same.
    ReportFound(*FReaderList[I].second);
    // A host that follows presence learns that the card went with its reader.
    FReaderList[I].second->CardGone();
    const std::u16string Name = FReaderList[I].first;
    FReaderList[I].second.reset();
    FReaderList.erase(FReaderList.begin() + static_cast<std::ptrdiff_t>(I));
    TPosted Gone;
    Gone.Kind = TPosted::ReaderGone;
    Gone.Reader = Name;
    Post(std::move(Gone));
    Queue(std::make_unique<TPCSCReaderRemovedEvent>(Name));
  }
  for (const TReaderName &Listed : Names) {
    const std::u16string &Name = Listed.Text;
    if (GetPCSCReader(Name)) continue;
    auto Reader = std::make_shared<TPCSCReader>(Listed, FPCSCRaw.get());
    Reader->SetOnCardStateChanged(TOnPCSCReaderEvent::Bind<&TReaderWatch::ReaderCardStateChanged>(this));
    TPCSCReader &Added = *FReaderList.emplace_back(Name, std::move(Reader)).second;
    TPosted Known;
    Known.Kind = TPosted::ReaderKnown;
    Known.Reader = Name;
    Post(std::move(Known));
    // Said once: it is tried again at each check until it gets one (pcscd beyond its limit of
    // contexts refuses them until other clients let go of theirs).
    if (Added.FPCSCDeviceContext == 0) {
      TPosted Refused;
      Refused.Kind = TPosted::ReaderContext;
      Refused.Reader = Name;
      Refused.Result = Added.FContextResult;
      Post(std::move(Refused));
    }
    if (GetReaderDetails) Added.ReadReaderDetails();
    Added.FFoundPending = true;
  }
}

void TReaderWatch::ReportFound(TPCSCReader &Reader) {
  if (!std::exchange(Reader.FFoundPending, false)) return;
  Queue(std::make_unique<TPCSCReaderFoundEvent>(Reader.FReaderName.Text));
}

// Every wait after a reconciliation watches the readers it found, so a wait that reports cards
// reports theirs.
void TReaderWatch::ReportFoundReaders() {
  for (auto &Entry : FReaderList) ReportFound(*Entry.second);
}

// The notice, then the event. A card to be read has its insertion queued by its read, which
// holds its reader's items until it is done (TMailbox::Take): the host hears of the card once it
// was read, as before any other look at the reader. Its slot is taken before the notice is
// posted, so that no delivery takes the notice alone.
void TReaderWatch::ReaderCardStateChanged(TPCSCReader *Reader) {
  const TCardState State = Reader->FCardState;
  const std::u16string ReaderName = Reader->FReaderName.Text;
  // Shared use is raised only for a new card: it is read the same way.
  const bool Offered = State == csAvailable || State == csShared;
  if (Offered && ReadCards) ReadCard(*Reader, false);
  TPosted Notice;
  Notice.Kind = TPosted::CardState;
  Notice.Reader = ReaderName;
  Notice.State = State;
  Post(std::move(Notice));
  if (Offered && !ReadCards)
    Queue(std::make_unique<TPCSCCardInsertEvent>(ReaderName, Reader->FATR));
  else if (State == csNoCard)
    Queue(std::make_unique<TPCSCCardRemoveEvent>(ReaderName));
  else if (State == csBadCard)
    Queue(std::make_unique<TPCSCCardErrorEvent>(ReaderName));
}

}  // namespace kx
