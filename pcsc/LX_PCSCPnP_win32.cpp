// Windows answers the pseudo-reader's non-blocking query itself.
#include "pcsc/LX_PCSCPnP.h"

namespace kx {

TPcscResult TPCSCPnP::GetStatusChange(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TSCardReaderStateA &State) {
  return PCSCRaw.SCardGetStatusChange(hContext, MONITOR_QUERY_TIMEOUT_MS, &State, 1);
}

void TPCSCPnP::Reconciled(const TStringList &Readers, TSCardReaderStateA &State) {
  State.dwCurrentState = WithReaderCount(State.dwCurrentState, Readers.size());
}

}  // namespace kx
