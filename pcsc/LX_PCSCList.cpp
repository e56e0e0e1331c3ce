#include "pcsc/LX_PCSCList.h"

#include <algorithm>
#include <cstdint>

namespace kx {

TPcscResult TReaderListQuery::Query(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TStringList &Names,
                                    std::vector<TPcscText> *PcscNames) {
  Names.clear();
  if (PcscNames) PcscNames->clear();
  TPcscDword Length = static_cast<TPcscDword>(FBuffer.size());
  TPcscResult Result = PCSCRaw.SCardListReaders(hContext, nullptr, FBuffer.data(), &Length);
  if (Result == SCARD_E_INSUFFICIENT_BUFFER) {
    // The list outgrew the buffer: ask its size, then fill once more.
    Length = 0;
    Result = PCSCRaw.SCardListReaders(hContext, nullptr, nullptr, &Length);
    Result = CheckedListLength(Result, Length);
    if (Result != SCARD_S_SUCCESS) return Result;
    FBuffer.assign(std::size_t(Length) + 1, TPcscChar(0));
    Length = static_cast<TPcscDword>(FBuffer.size());
    Result = PCSCRaw.SCardListReaders(hContext, nullptr, FBuffer.data(), &Length);
  }
  if (Result != SCARD_S_SUCCESS) return Result;
  // Never beyond the buffer, whatever length the resource manager reports.
  const std::size_t Count = std::min<std::size_t>(Length, FBuffer.size());
  const std::u16string Text = FromPcscText(FBuffer.data(), Count);
  MultiStringToList(Text.data(), static_cast<std::int32_t>(Text.size()), &Names);
  // The conversion keeps every NUL, so the names fall apart alike in both texts.
  if (PcscNames && !Names.empty()) *PcscNames = SplitPcscMultiString(FBuffer.data(), Count);
  return SCARD_S_SUCCESS;
}

}  // namespace kx
