// pcsc-lite reports the pseudo-reader only for a change during a wait, so the reader set is
// read off the reader list before every wait, and the wait is bounded.
#include <algorithm>

#include "pcsc/LX_PCSCPnP.h"

namespace kx {

TPcscResult TPCSCPnP::WaitForChange(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TReaderStates &States,
                                    TPcscDword Timeout, TStopped Stopped) {
  TPcscResult Result = FList.Query(PCSCRaw, hContext, FListed);
  if (Stopped && Stopped()) return SCARD_E_CANCELLED;
  if (Result != SCARD_S_SUCCESS && Result != SCARD_E_NO_READERS_AVAILABLE) return Result;
  if (States.PnP().dwCurrentState == SCARD_STATE_UNAWARE || FListed != FLastReaders) {
    // The changed bit keeps the state from reading as SCARD_STATE_UNAWARE when there are no readers.
    States.PnP().dwEventState = WithReaderCount(SCARD_STATE_CHANGED, FListed.size());
    return SCARD_S_SUCCESS;
  }
  TPcscDword Count = 0;
  TSCardReaderStateA *Records = States.Query(Count);
  TSCardReaderStateA &PnP = States.PnP();
  const TPcscDword Unchanged = PnP.dwEventState;
  // A reader attached between the listing and the start of the wait goes unreported by the wait;
  // the next listing, at most a listing period after, finds it.
  const TPcscDword Bound = PCSCRaw.Periods().Listing;
  Result = PCSCRaw.SCardGetStatusChange(hContext, std::min(Timeout, Bound), Records, Count);
  // pcsc-lite sets the pseudo-reader's event state to 0 unless the reader count changed meanwhile.
  if (!(PnP.dwEventState & SCARD_STATE_CHANGED)) PnP.dwEventState = Unchanged;
  return Result;
}

bool TPCSCPnP::TakeListing(TReaderNames &Readers) const {
  Readers = FListed;
  return true;
}

// pcsc-lite has no started event: the caller backs off.
bool TPCSCPnP::AwaitService(const TPCSCRaw &, TStopped, std::uint32_t) { return false; }

}  // namespace kx
