// Windows answers the pseudo-reader itself, so the wait is one query without a bound; a stop
// request ends it with SCardCancel.
#include "pcsc/LX_PCSCPnP.h"

namespace kx {

TPcscResult TPCSCPnP::WaitForChange(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TReaderStates &States,
                                    TPcscDword Timeout) {
  TPcscDword Count = 0;
  TSCardReaderStateA *Records = States.Query(Count);
  return PCSCRaw.SCardGetStatusChange(hContext, Timeout, Records, Count);
}

void TPCSCPnP::Reconciled(const TStringList &Readers, const std::vector<TPcscText> &PcscNames,
                          TReaderStates &States) {
  States.SetReaders(Readers, PcscNames);
  // The changed bit keeps the state from reading as SCARD_STATE_UNAWARE when there are no readers.
  States.PnP().dwCurrentState = WithReaderCount(SCARD_STATE_CHANGED, Readers.size());
}

}  // namespace kx
