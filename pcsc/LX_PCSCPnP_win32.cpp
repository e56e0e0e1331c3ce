// Windows answers the pseudo-reader itself, so the wait is one query without a bound; a stop
// request ends it with SCardCancel.
#include "pcsc/LX_PCSCPnP.h"

namespace kx {

TPcscResult TPCSCPnP::WaitForChange(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TReaderStates &States,
                                    TPcscDword Timeout) {
  TPcscDword Count = 0;
  TSCardReaderState *Records = States.Query(Count);
  return PCSCRaw.SCardGetStatusChange(hContext, Timeout, Records, Count);
}

}  // namespace kx
