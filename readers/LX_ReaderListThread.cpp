// The monitor thread: waits for changes on a context of its own and hands the manager's handlers
// over to the host thread.
#include <cstdint>

#include "readers/LX_PCSC.h"

namespace kx {
namespace {

// How long a failed query or a missing context waits before the next try.
constexpr std::uint32_t RETRY_PERIOD_MS = 100;

}  // namespace

void TReaderListThread::TWaker::Wake() const {
  if (const TPcscHandle Handle = Context.load()) PCSCRaw->SCardCancel(Handle);
}

TReaderListThread::TReaderListThread(std::shared_ptr<TPCSCRaw> PCSCRaw, platform::THandOver HandOver)
    : FPCSCRaw(std::move(PCSCRaw)), FWaker(std::make_shared<TWaker>()), FHandOver(std::move(HandOver)) {
  FWaker->PCSCRaw = FPCSCRaw;
  SetFreeOnTerminate(true);
  EstablishContext();
}

TReaderListThread::~TReaderListThread() { ReleaseContext(); }

void TReaderListThread::Execute() {
  try {
    Poll();
  } catch (...) {
    // A handed-over handler failed: monitoring ends without notice, and nothing may leave the
    // thread body.
  }
  ReleaseContext();
}

void TReaderListThread::Poll() {
  while (!Terminated()) {
    // Without a context (the service went away) a new one is tried once per retry period.
    if (FPCSCDeviceContext == 0) EstablishContext();
    if (FPCSCDeviceContext == 0) {
      Sleep(RETRY_PERIOD_MS);
      continue;
    }
    const TPcscResult Result = FPnP.WaitForChange(*FPCSCRaw, FPCSCDeviceContext, FReaderStates);
    if (Terminated()) return;
    if (Result == SCARD_S_SUCCESS) {
      if (!HandOverChanges()) return;
    } else if (IsContextLost(Result)) {
      ReleaseContext();
      if (!HandOver(FOnContextLost)) return;
    } else if (Result == SCARD_E_UNKNOWN_READER) {
      // A watched reader went away before the wait began.
      if (!HandOverReaderListChanged()) return;
    } else if (Result != SCARD_E_TIMEOUT) {
      // A failed query is not repeated at once; a cancel that no stop asked for is one of them.
      Sleep(RETRY_PERIOD_MS);
    }
  }
}

// Cards first: until the reconciliation the records are those of the readers the manager knows,
// and a reader that went away is reported gone by its own record before it is removed.
bool TReaderListThread::HandOverChanges() {
  if (FReaderStates.CardChanged() && FOnCardsChanged &&
      !FHandOver.Run(TThreadMethod::Bind<&TReaderListThread::RunCardsChanged>(this)))
    return false;
  const bool ReaderSetChanged = FReaderStates.ReaderSetChanged();
  FReaderStates.Acknowledge();
  return !ReaderSetChanged || HandOverReaderListChanged();
}

// System scope only. A new context starts from an unaware state, so its first wait reports the
// readers as they are now.
void TReaderListThread::EstablishContext() {
  if (FPCSCRaw->SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &FPCSCDeviceContext) != SCARD_S_SUCCESS)
    FPCSCDeviceContext = 0;
  FReaderStates.PnP() = {};
  FReaderStates.SetReaders({});
  FWaker->Context = FPCSCDeviceContext;
}

void TReaderListThread::ReleaseContext() {
  FWaker->Context = 0;
  if (FPCSCDeviceContext != 0) FPCSCRaw->SCardReleaseContext(FPCSCDeviceContext);
  FPCSCDeviceContext = 0;
}

bool TReaderListThread::HandOver(TThreadMethod Method) const { return !Method || FHandOver.Run(Method); }

// The reconciliation lists the readers after the wait looked. Were the next wait to watch what
// this one saw, a reader attached in between and detached before the next wait (or the other way
// round) would leave the reader list wrong until the reader set changed again.
bool TReaderListThread::HandOverReaderListChanged() {
  if (!FOnReaderListChanged) return true;
  if (!FHandOver.Run(TThreadMethod::Bind<&TReaderListThread::RunReaderListChanged>(this))) return false;
  FPnP.Reconciled(FReconciledReaders, FReaderStates);
  return true;
}

void TReaderListThread::RunReaderListChanged() { FOnReaderListChanged(FReconciledReaders); }

void TReaderListThread::RunCardsChanged() { FOnCardsChanged(FReaderStates); }

}  // namespace kx
