// Windows answers the pseudo-reader itself, so the wait is one query without a bound, which a
// stop request ends with SCardCancel; the reconciliation lists the readers itself.
#include "pcsc/LX_PCSCPnP.h"

namespace kx {

TPcscResult TPCSCPnP::WaitForChange(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TReaderStates &States,
                                    TPcscDword Timeout, TStopped) {
  TPcscDword Count = 0;
  TSCardReaderStateA *Records = States.Query(Count);
  return PCSCRaw.SCardGetStatusChange(hContext, Timeout, Records, Count);
}

bool TPCSCPnP::TakeListing(TReaderNames &) const { return false; }

}  // namespace kx
