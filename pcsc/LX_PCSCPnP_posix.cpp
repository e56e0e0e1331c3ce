// pcsc-lite never answers a non-blocking query of the pseudo-reader, so the change is read off
// the reader list on the monitor's own context.
#include <algorithm>
#include <cstdint>

#include "pcsc/LX_PCSCPnP.h"

namespace kx {
namespace {

// The attached readers, split as the reader manager splits its own list; empty when none is
// attached.
TPcscResult ListReaderNames(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TStringList &Readers) {
  Readers.clear();
  TPcscDword Length = 0;
  TPcscResult Result = PCSCRaw.SCardListReaders(hContext, nullptr, nullptr, &Length);
  Result = CheckedListLength(Result, Length);
  if (Result == SCARD_S_SUCCESS) {
    TPcscText Names(Length, TPcscChar(0));
    Result = PCSCRaw.SCardListReaders(hContext, nullptr, Names.data(), &Length);
    if (Result == SCARD_S_SUCCESS) {
      // Never beyond the buffer, whatever length the resource manager reports.
      const std::u16string Text = FromPcscText(Names.data(), std::min<std::size_t>(Length, Names.size()));
      MultiStringToList(Text.data(), static_cast<std::int32_t>(Text.size()), &Readers);
    }
  }
  return Result == SCARD_E_NO_READERS_AVAILABLE ? SCARD_S_SUCCESS : Result;
}

}  // namespace

TPcscResult TPCSCPnP::GetStatusChange(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TSCardReaderStateA &State) {
  TStringList Readers;
  const TPcscResult Result = ListReaderNames(PCSCRaw, hContext, Readers);
  if (Result != SCARD_S_SUCCESS) return Result;
  if (State.dwCurrentState != SCARD_STATE_UNAWARE && Readers == FLastReaders) return SCARD_E_TIMEOUT;
  // The changed bit keeps the state from reading as SCARD_STATE_UNAWARE when there are no readers.
  State.dwEventState = WithReaderCount(SCARD_STATE_CHANGED, Readers.size());
  FLastReaders = std::move(Readers);
  return SCARD_S_SUCCESS;
}

void TPCSCPnP::Reconciled(const TStringList &Readers, TSCardReaderStateA &State) {
  State.dwCurrentState = WithReaderCount(State.dwCurrentState, Readers.size());
  FLastReaders = Readers;
}

}  // namespace kx
