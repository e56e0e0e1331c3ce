#include "tools/LX_Tools.h"

namespace kx {

std::u16string BytesToHexString(const TBytes &Data) {
  static constexpr char16_t Digits[] = u"0123456789ABCDEF";
  if (Data.empty()) return {};
  std::u16string Result(3 * Data.size() - 1, u' ');
  for (std::size_t I = 0; I < Data.size(); ++I) {
    Result[3 * I] = Digits[Data[I] >> 4];
    Result[3 * I + 1] = Digits[Data[I] & 0x0F];
  }
  return Result;
}

std::uint8_t HexCharValue(char16_t C) {
  if (C >= u'a' && C <= u'z') C = static_cast<char16_t>(C - u'a' + u'A');
  if (C >= u'0' && C <= u'9') return static_cast<std::uint8_t>(C - u'0');
  if (C >= u'A' && C <= u'F') return static_cast<std::uint8_t>(C - u'A' + 10);
  return 0xFF;
}

TBytes HexStringToBytes(const std::u16string &Text) {
  std::size_t DigitCount = 0;
  for (char16_t C : Text) DigitCount += HexCharValue(C) != 0xFF;

  // An odd count reads as a number aligned to the right: the first byte gets a single digit.
  TBytes Result((DigitCount + 1) / 2);
  std::size_t Position = DigitCount % 2;
  for (char16_t C : Text) {
    const std::uint8_t Value = HexCharValue(C);
    if (Value == 0xFF) continue;
    Result[Position / 2] |= Position % 2 ? Value : Value << 4;
    ++Position;
  }
  return Result;
}

bool MultiStringToList(const char16_t *Buffer, std::int32_t Count, TStringList *List) {
  if (!List) return false;
  List->clear();
  if (!Buffer || Count == 0) return true;
  // A negative count would index before the buffer.
  if (Count < 0) return false;
  if (Count == 1) return Buffer[0] == u'\0';
  if (Buffer[Count - 2] != u'\0' || Buffer[Count - 1] != u'\0') return false;

  // Every code unit is walked, so names after an empty one (two NULs inside the buffer) count too.
  std::int32_t NameStart = 0;
  for (std::int32_t I = 0; I < Count; ++I) {
    if (Buffer[I] != u'\0') continue;
    if (I > NameStart) List->emplace_back(Buffer + NameStart, Buffer + I);
    NameStart = I + 1;
  }
  return true;
}

}  // namespace kx
