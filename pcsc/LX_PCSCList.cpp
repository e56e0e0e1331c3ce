#include "pcsc/LX_PCSCList.h"

#include <algorithm>
#include <cstdint>

namespace kx {

TPcscResult TReaderListQuery::Query(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TStringList &Names) {
  Names.clear();
  TPcscDword Length = static_cast<TPcscDword>(FBuffer.size());
  TPcscResult Result = PCSCRaw.SCardListReaders(hContext, nullptr, FBuffer.data(), &Length);
  if (Result == SCARD_E_INSUFFICIENT_BUFFER) {
    // The list outgrew the buffer: ask its size, then fill once more.
    Length = 0;
    Result = PCSCRaw.SCardListReaders(hContext, nullptr, nullptr, &Length);
    if (Result != SCARD_S_SUCCESS) return Result;
    if (Length > READER_LIST_MAX_LENGTH) return SCARD_E_INSUFFICIENT_BUFFER;
    FBuffer.assign(std::size_t(Length) + 1, TPcscChar(0));
    Length = static_cast<TPcscDword>(FBuffer.size());
    Result = PCSCRaw.SCardListReaders(hContext, nullptr, FBuffer.data(), &Length);
  }
  if (Result != SCARD_S_SUCCESS) return Result;
  // Never beyond the buffer, whatever length the resource manager reports.
  const std::u16string Text = FromPcscText(FBuffer.data(), std::min<std::size_t>(Length, FBuffer.size()));
  MultiStringToList(Text.data(), static_cast<std::int32_t>(Text.size()), &Names);
  return SCARD_S_SUCCESS;
}

}  // namespace kx
