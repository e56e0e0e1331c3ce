// The monitor thread: waits for changes on a context of its own and runs its handlers for them.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "readers/LX_PCSC.h"

namespace kx {
namespace {

// Ends a monitor's wait from a thread of its own, which may stay inside the resource manager
// for as long as that does not answer.
class TWakeThread : public platform::TThread {
 public:
  TWakeThread(std::shared_ptr<const TReaderListThread::TWaker> Waker, platform::TThreadControl Monitor)
      : FWaker(std::move(Waker)), FMonitor(std::move(Monitor)) {
    SetFreeOnTerminate(true);
  }

 protected:
  // A wake that comes just before the wait begins ends nothing, so it is repeated until the
  // monitor has ended (which ends the pause between two at once), the owner stops it, or the
  // bound has passed on the clock: a slow machine must not stretch it. A monitor held outside
  // its wait makes each wake return at once.
  void Execute() override {
    const TPeriods &Periods = FWaker->PCSCRaw->Periods();
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Periods.WakeBound);
    while (!Terminated() && !FMonitor.Finished() && std::chrono::steady_clock::now() < Deadline) {
      FWaker->Wake();
      FMonitor.WaitFor(Periods.WakeRepeat);
    }
  }

 private:
  const std::shared_ptr<const TReaderListThread::TWaker> FWaker;
  const platform::TThreadControl FMonitor;
};

}  // namespace

void TReaderListThread::TWaker::Wake() const {
  if (const TPcscHandle Handle = Context.load()) PCSCRaw->SCardCancel(Handle);
}

std::optional<platform::TThreadControl> TReaderListThread::StopWaiting(const std::shared_ptr<const TWaker> &Waker,
                                                                      const platform::TThreadControl &Monitor) {
  auto Thread = std::make_unique<TWakeThread>(Waker, Monitor);
  const platform::TThreadControl Control = Thread->Control();
  try {
    Thread->Start();
    Thread.release();  // it frees itself
  } catch (const platform::EThreadError &) {
    Waker->Wake();  // no thread to be had: the wake is made here, once
    return std::nullopt;
  }
  return Control;
}

TReaderListThread::TReaderListThread(std::shared_ptr<TPCSCRaw> PCSCRaw)
    : FPCSCRaw(std::move(PCSCRaw)), FWaker(std::make_shared<TWaker>()) {
  FWaker->PCSCRaw = FPCSCRaw;
  // The context is asked for once the thread runs: a resource manager that does not answer
  // must not hold the host thread.
  SetFreeOnTerminate(true);
}

TReaderListThread::~TReaderListThread() { ReleaseContext(); }

void TReaderListThread::Execute() {
  // Only a stop request ends the loop. An error in a poll period (the library's own, or one a
  // handler raised) ends that period alone; a run of failing periods is reported once.
  bool Failing = false;
  while (!Terminated()) {
    try {
      if (!Poll()) break;
      Failing = false;
    } catch (...) {
      if (!Failing) ReportError(ErrorText());
      Failing = true;
      // What the failed period had to handle is handled anew.
      FReaderStates.Forget();
      Sleep(FPCSCRaw->Periods().Retry);
    }
  }
  ReleaseContext();
  // What the handlers used goes now, with the contexts it holds.
  FKept.reset();
}

// One wait and what it saw; false once the owner has stopped.
bool TReaderListThread::Poll() {
  if (FPCSCDeviceContext == 0) EstablishContext();
  // A stop that came while the resource manager held that call starts no wait, which nothing
  // would end any more.
  if (Terminated()) return false;
  if (FPCSCDeviceContext == 0) {
    AwaitService();
    return true;
  }
  const TPcscDword Timeout = FRetryPending             ? FPCSCRaw->Periods().Retry
                           : !FPCSCRaw->CanCancel() ? FPCSCRaw->Periods().UncancellableWait
                                                    : INFINITE_TIMEOUT;
  const TPcscResult Result = FPnP.WaitForChange(*FPCSCRaw, FPCSCDeviceContext, FReaderStates, Timeout,
                                                TStopped::Bind<&TReaderListThread::Terminated>(this));
  if (Terminated()) return false;
  if (Result == SCARD_S_SUCCESS) {
    HandleChanges();
    return true;
  }
  // A reader waiting to be tried again is: the next wait reports every reader anew.
  if (Result == SCARD_E_TIMEOUT && FRetryPending) {
    FReaderStates.Forget();
    return true;
  }
  // The service went away: its readers are gone now, and a new context is tried a retry period
  // later, not at once (a service that fails every wait would have them found and removed
  // again and again).
  if (IsContextLost(Result)) {
    ReleaseContext();
    if (FOnContextLost) FOnContextLost();
    Sleep(FPCSCRaw->Periods().Retry);
    return true;
  }
  // A watched reader went away before the wait began.
  if (Result == SCARD_E_UNKNOWN_READER) {
    HandleReaderListChanged();
    return true;
  }
  // Any other failure, SCARD_E_CANCELLED among them when no stop asked for it, is not repeated at once.
  if (Result != SCARD_E_TIMEOUT) Sleep(FPCSCRaw->Periods().Retry);
  return true;
}

// Cards first: until the reconciliation the records are those of the readers the manager knows,
// and a reader that went away is reported gone by its own record before it is removed.
void TReaderListThread::HandleChanges() {
  if (FReaderStates.CardChanged() && FOnCardsChanged) FRetryPending = FOnCardsChanged(FReaderStates);
  const bool ReaderSetChanged = FReaderStates.ReaderSetChanged();
  FReaderStates.Acknowledge();
  if (ReaderSetChanged) HandleReaderListChanged();
}

std::u16string TReaderListThread::ErrorText() {
  std::string What = "unknown error";
  try {
    throw;
  } catch (const std::exception &E) {
    What = E.what();
  } catch (...) {
  }
  std::u16string Text = u"Reader monitoring error: ";
  for (const unsigned char C : What) Text += C;  // ASCII, anything else as Latin-1
  return Text;
}

// A report that raises in its turn is dropped.
void TReaderListThread::ReportError(const std::u16string &Text) {
  if (!FOnError) return;
  try {
    FOnError(Text);
  } catch (...) {
  }
}

// System scope only. A new context starts from an unaware state, so its first wait reports the
// readers as they are now. The first one granted tells that the service is there.
void TReaderListThread::EstablishContext() {
  if (FPCSCRaw->SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &FPCSCDeviceContext) != SCARD_S_SUCCESS)
    FPCSCDeviceContext = 0;
  FReaderStates.PnP() = {};
  FReaderStates.SetReaders({});
  FWaker->Context = FPCSCDeviceContext;
  if (FPCSCDeviceContext == 0) return;
  FServiceWait = 0;
  if (!std::exchange(FHadContext, true) && FOnServiceCame) FOnServiceCame();
}

// The service's started event where winscard has it; else, and for a service that runs and
// still refuses a context, a back-off from the retry period, doubled up to a second: as late as
// a service that came is noticed.
void TReaderListThread::AwaitService() {
  const TPeriods &Periods = FPCSCRaw->Periods();
  FServiceWait = FServiceWait == 0 ? Periods.Retry : std::min(2 * FServiceWait, Periods.ServiceWaitMost);
  const auto Begin = std::chrono::steady_clock::now();
  if (TPCSCPnP::AwaitService(*FPCSCRaw, TStopped::Bind<&TReaderListThread::Terminated>(this), Periods.WakeRepeat) &&
      std::chrono::steady_clock::now() - Begin >= std::chrono::milliseconds(Periods.Retry))
    return;
  Sleep(FServiceWait);
}

void TReaderListThread::ReleaseContext() {
  FWaker->Context = 0;
  if (FPCSCDeviceContext != 0) FPCSCRaw->SCardReleaseContext(FPCSCDeviceContext);
  FPCSCDeviceContext = 0;
}

// The reconciliation lists the readers after the wait looked. Were the next wait to watch what
// this one saw, a reader attached in between and detached before the next wait (or the other way
// round) would leave the reader list wrong until the reader set changed again.
void TReaderListThread::HandleReaderListChanged() {
  if (!FOnReaderListChanged) return;
  const bool Listed = FPnP.TakeListing(FReconciledReaders);
  FRetryPending = FOnReaderListChanged(FReconciledReaders, Listed);
  FPnP.Reconciled(FReconciledReaders, FReaderStates);
}

}  // namespace kx
