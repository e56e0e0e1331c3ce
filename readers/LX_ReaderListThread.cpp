// The monitor thread: polls the plug-and-play pseudo-reader on a context of its own and hands
// the manager's handlers over to the host thread.
#include <cstdint>
#include <exception>
#include <string>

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
  // Only a stop request ends the loop. An error in a poll period (the library's own, or one a host
  // callback raised inside a hand-over) ends that period alone; a run of failing periods is
  // reported once.
  bool Failing = false;
  while (!Terminated()) {
    try {
      if (!Poll()) break;
      Failing = false;
    } catch (...) {
      if (!Failing && !ReportError(ErrorText())) break;
      Failing = true;
      Sleep(POLL_PERIOD_MS);
    }
  }
  ReleaseContext();
  ReleaseLeftovers();
}

// One poll period; false once the owner has stopped or cancelled it.
bool TReaderListThread::Poll() {
  // Without a context (the service went away) a new one is tried once per poll period.
  if (FPCSCDeviceContext == 0) EstablishContext();
  if (FPCSCDeviceContext != 0) {
    // Any other result, SCARD_E_CANCELLED among them when no stop asked for it, is a failed query.
    const TPcscResult Result = FPnP.GetStatusChange(*FPCSCRaw, FPCSCDeviceContext, FReaderState);
    if (Result == SCARD_S_SUCCESS) {
      FReaderState.dwCurrentState = FReaderState.dwEventState;
      if (!HandOverReaderListChanged()) return false;
    } else if (IsContextLost(Result)) {
      ReleaseContext();
      if (!HandOver(FOnContextLost)) return false;
    }
  }
  if (Terminated()) return false;
  if (!HandOver(FOnTimer)) return false;
  Sleep(POLL_PERIOD_MS);
  return true;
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

// False once the owner has cancelled. A report that raises in its turn is dropped.
bool TReaderListThread::ReportError(const std::u16string &Text) {
  if (!FOnError) return true;
  FErrorText = Text;
  try {
    return FHandOver.Run(TThreadMethod::Bind<&TReaderListThread::RunReportError>(this));
  } catch (...) {
    return !FHandOver.Cancelled();
  }
}

void TReaderListThread::RunReportError() { FOnError(FErrorText); }

// System scope only. A new context starts from an unaware state, so its first query reports
// the readers as they are now.
void TReaderListThread::EstablishContext() {
  if (FPCSCRaw->SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &FPCSCDeviceContext) != SCARD_S_SUCCESS)
    FPCSCDeviceContext = 0;
  FReaderState = {};
  FReaderState.szReader = PNP_NOTIFICATION;
}

// What the owner left behind at its destruction is released here, once the resource manager
// answers again; the owner published it before its stop request.
void TReaderListThread::ReleaseLeftovers() {
  if (FLeftovers && FLeftovers->Ready.load(std::memory_order_acquire)) FLeftovers->Release(*FPCSCRaw);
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
