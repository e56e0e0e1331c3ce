// The monitor thread: polls the plug-and-play pseudo-reader on a context of its own and hands
// the manager's handlers over to the host thread.
#include <cstdint>

#include "readers/LX_PCSC.h"

namespace kx {
namespace {

constexpr std::uint32_t POLL_PERIOD_MS = 100;

}  // namespace

TReaderListThread::TReaderListThread(std::shared_ptr<TPCSCRaw> PCSCRaw, platform::THandOver HandOver)
    : FPCSCRaw(std::move(PCSCRaw)), FHandOver(std::move(HandOver)) {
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
    // Without a context (the service went away) a new one is tried once per poll period.
    if (FPCSCDeviceContext == 0) EstablishContext();
    if (FPCSCDeviceContext != 0) {
      const TPcscResult Result = FPnP.GetStatusChange(*FPCSCRaw, FPCSCDeviceContext, FReaderState);
      if (Result == SCARD_E_CANCELLED) return;
      if (Result == SCARD_S_SUCCESS) {
        FReaderState.dwCurrentState = FReaderState.dwEventState;
        if (!HandOverReaderListChanged()) return;
      } else if (IsContextLost(Result)) {
        ReleaseContext();
        if (!HandOver(FOnContextLost)) return;
      }
    }
    if (Terminated()) return;
    if (!HandOver(FOnTimer)) return;
    Sleep(POLL_PERIOD_MS);
  }
}

// System scope only. A new context starts from an unaware state, so its first query reports
// the readers as they are now.
void TReaderListThread::EstablishContext() {
  if (FPCSCRaw->SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &FPCSCDeviceContext) != SCARD_S_SUCCESS)
    FPCSCDeviceContext = 0;
  FReaderState = {};
  FReaderState.szReader = PNP_NOTIFICATION;
}

void TReaderListThread::ReleaseContext() {
  if (FPCSCDeviceContext != 0) FPCSCRaw->SCardReleaseContext(FPCSCDeviceContext);
  FPCSCDeviceContext = 0;
}

bool TReaderListThread::HandOver(TThreadMethod Method) const { return !Method || FHandOver.Run(Method); }

// The reconciliation lists the readers after the query looked. Were the next query compared with
// what this one saw, a reader attached in between and detached before the next query (or the
// other way round) would leave the reader list wrong until the reader set changed again.
bool TReaderListThread::HandOverReaderListChanged() {
  if (!FOnReaderListChanged) return true;
  if (!FHandOver.Run(TThreadMethod::Bind<&TReaderListThread::RunReaderListChanged>(this))) return false;
  FPnP.Reconciled(FReconciledReaders, FReaderState);
  return true;
}

void TReaderListThread::RunReaderListChanged() { FOnReaderListChanged(FReconciledReaders); }

}  // namespace kx
