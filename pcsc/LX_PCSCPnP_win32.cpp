// Windows answers the pseudo-reader itself, so the wait is one query without a bound, which a
// stop request ends with SCardCancel; the reconciliation lists the readers itself.
#include "pcsc/LX_PCSCPnP.h"

// After the library's own PC/SC names, and without winscard.h's.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace kx {

TPcscResult TPCSCPnP::WaitForChange(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TReaderStates &States,
                                    TPcscDword Timeout, TStopped) {
  TPcscDword Count = 0;
  TSCardReaderStateA *Records = States.Query(Count);
  return PCSCRaw.SCardGetStatusChange(hContext, Timeout, Records, Count);
}

bool TPCSCPnP::TakeListing(TReaderNames &) const { return false; }

// Windows 8 and later run the service only while a reader is plugged in; its started event is
// signalled once it runs.
bool TPCSCPnP::AwaitService(const TPCSCRaw &PCSCRaw, TStopped Stopped, std::uint32_t Slice) {
  const HANDLE Started = PCSCRaw.SCardAccessStartedEvent();
  if (!Started) return false;
  while (!Stopped() && WaitForSingleObject(Started, Slice) == WAIT_TIMEOUT) {
  }
  PCSCRaw.SCardReleaseStartedEvent();
  return true;
}

}  // namespace kx
