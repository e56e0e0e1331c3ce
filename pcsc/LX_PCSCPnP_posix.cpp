// pcsc-lite never answers a non-blocking query of the pseudo-reader, so the change is read off
// the reader list on the monitor's own context.
#include <algorithm>
#include <cstdint>

#include "pcsc/LX_PCSCPnP.h"

namespace kx {
namespace {

// The attached readers as pcsc-lite's multi-string; empty when none is attached.
TPcscResult ListReaderNames(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TPcscText &Names) {
  Names.clear();
  TPcscDword Length = 0;
  TPcscResult Result = PCSCRaw.SCardListReaders(hContext, nullptr, nullptr, &Length);
  if (Result == SCARD_S_SUCCESS) {
    Names.resize(Length);
    Result = PCSCRaw.SCardListReaders(hContext, nullptr, Names.data(), &Length);
    // Never beyond the buffer, whatever length the resource manager reports.
    if (Result == SCARD_S_SUCCESS) Names.resize(std::min<std::size_t>(Length, Names.size()));
  }
  if (Result == SCARD_E_NO_READERS_AVAILABLE) {
    Names.clear();
    return SCARD_S_SUCCESS;
  }
  return Result;
}

TPcscDword CountNames(const TPcscText &Names) {
  TPcscDword Count = 0;
  TPcscChar Previous = 0;
  for (TPcscChar C : Names) {
    if (C == 0 && Previous != 0) ++Count;
    Previous = C;
  }
  return Count;
}

}  // namespace

TPcscResult TPCSCPnP::GetStatusChange(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TSCardReaderStateA &State) {
  TPcscText Names;
  const TPcscResult Result = ListReaderNames(PCSCRaw, hContext, Names);
  if (Result != SCARD_S_SUCCESS) return Result;
  if (State.dwCurrentState != SCARD_STATE_UNAWARE && Names == FLastReaders) return SCARD_E_TIMEOUT;
  // Windows keeps the reader count in the upper word; the changed bit keeps the state from
  // reading as SCARD_STATE_UNAWARE when there are no readers.
  State.dwEventState = (CountNames(Names) << 16) | SCARD_STATE_CHANGED;
  FLastReaders = std::move(Names);
  return SCARD_S_SUCCESS;
}

}  // namespace kx
