// MultiStringToList on any buffer with any count up to the buffer's size. The buffer is a heap
// copy of exactly its code units, so AddressSanitizer reports any read beyond the count.
#include <memory>

#include "fuzz/fuzz_input.h"
#include "tools/LX_Tools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  using namespace kx;
  if (Size < 2) return 0;
  // The first two bytes choose the count and whether the buffer is absent.
  const bool Absent = Data[0] & 0x80;
  const std::u16string Text = fuzz::DecodeText(Data + 2, Size - 2);
  const auto Count = static_cast<std::int32_t>(((Data[0] & 0x7F) << 8 | Data[1]) % (Text.size() + 1));
  std::unique_ptr<char16_t[]> Buffer;
  if (!Absent) {
    Buffer = std::make_unique<char16_t[]>(Count);
    Text.copy(Buffer.get(), Count);
  }

  TStringList List{u"stale"};
  const bool Result = MultiStringToList(Buffer.get(), Count, &List);
  if (!Result) fuzz::Check(List.empty(), "a rejected buffer leaves the list empty");
  if (Absent || Count == 0) fuzz::Check(Result && List.empty(), "no buffer gives an empty list");
  std::size_t Used = 0;
  for (const std::u16string &Name : List) {
    fuzz::Check(!Name.empty() && Name.find(u'\0') == std::u16string::npos, "names are non-empty, without NUL");
    Used += Name.size() + 1;
  }
  fuzz::Check(Used <= static_cast<std::size_t>(Count), "names come from the counted code units");
  fuzz::Check(!MultiStringToList(Buffer.get(), Count, nullptr), "an absent list gives false");
  return 0;
}
