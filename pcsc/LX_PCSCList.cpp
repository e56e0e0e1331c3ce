#include "pcsc/LX_PCSCList.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kx {

TPcscResult TReaderListQuery::Query(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TReaderNames &Names) {
  Names.clear();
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
  TStringList Texts;
  MultiStringToList(Text.data(), static_cast<std::int32_t>(Text.size()), &Texts);
  if (Texts.empty()) return SCARD_S_SUCCESS;
  // The conversion keeps every NUL, so the names fall apart alike in both texts.
  std::vector<TPcscText> Pcsc = SplitPcscMultiString(FBuffer.data(), Count);
  Names.reserve(Texts.size());
  for (std::size_t I = 0; I < Texts.size(); ++I) Names.emplace_back(std::move(Texts[I]), std::move(Pcsc[I]));
  return SCARD_S_SUCCESS;
}

}  // namespace kx
