// Reader names from pcsc-lite, UTF-8 to UTF-16, on any bytes. The result is the one a decoder
// written another way gives: each well-formed character as itself, each ill-formed sequence (the
// longest start of a well-formed one, at least one byte) as one U+FFFD. Well-formed text comes
// back byte for byte through the library's own UTF-8 form, and every result is well-formed
// UTF-16 that converts back to itself.
#include <string>

#include "fuzz/fuzz_input.h"
#include "pcsc/LX_PCSCDef.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The sequence length a lead byte's high bits announce (0: not a lead byte).
int Announced(unsigned char B) {
  if (B < 0x80) return 1;
  if ((B & 0xE0) == 0xC0) return 2;
  if ((B & 0xF0) == 0xE0) return 3;
  if ((B & 0xF8) == 0xF0) return 4;
  return 0;
}

// Whether the K bytes at Text start some well-formed sequence of Length bytes: the code points
// whose encodings begin with them form a range, which must reach the scalar values that need
// exactly Length bytes and not lie wholly among the surrogates.
bool StartsWellFormed(const unsigned char *Text, int K, int Length) {
  char32_t Low = Text[0] & (0x7F >> Length), High = Low;
  for (int I = 1; I < Length; ++I) {
    if (I < K && (Text[I] & 0xC0) != 0x80) return false;
    Low = Low << 6 | (I < K ? Text[I] & 0x3F : 0);
    High = High << 6 | (I < K ? Text[I] & 0x3F : 0x3F);
  }
  static constexpr char32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
  static constexpr char32_t Most[] = {0, 0, 0x7FF, 0xFFFF, 0x10FFFF};
  if (High < Least[Length] || Low > Most[Length]) return false;
  return !(Low >= 0xD800 && High <= 0xDFFF);
}

std::u16string Reference(const unsigned char *Text, std::size_t Count, bool &WellFormed) {
  std::u16string Out;
  WellFormed = true;
  for (std::size_t I = 0; I < Count;) {
    const int Length = Announced(Text[I]);
    int K = 1;
    if (Length > 1) {
      while (K < Length && I + K < Count && StartsWellFormed(Text + I, K + 1, Length)) ++K;
    }
    char32_t C = kReplacement;
    if (Length == 1) {
      C = Text[I];
    } else if (Length > 1 && K == Length && StartsWellFormed(Text + I, K, Length)) {
      C = Text[I] & (0x7F >> Length);
      for (int J = 1; J < Length; ++J) C = C << 6 | (Text[I + J] & 0x3F);
    } else {
      WellFormed = false;
    }
    if (C < 0x10000) {
      Out += static_cast<char16_t>(C);
    } else {
      Out += static_cast<char16_t>(0xD800 + ((C - 0x10000) >> 10));
      Out += static_cast<char16_t>(0xDC00 + ((C - 0x10000) & 0x3FF));
    }
    I += K;
  }
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  using namespace kx;
  using kx::fuzz::Check;
  static_assert(sizeof(TPcscChar) == 1, "the UTF-8 form of pcsc-lite");
  // An exact-size heap copy, so AddressSanitizer reports a read beyond the count.
  const std::string Bytes(reinterpret_cast<const char *>(Data), Size);
  const std::u16string Name = FromPcscText(Bytes.data(), Bytes.size());

  bool WellFormed = false;
  Check(Name == Reference(Data, Size, WellFormed), "each character as itself, each ill-formed sequence one U+FFFD");
  const TPcscText Utf8 = ToPcscText(Name);
  if (WellFormed) Check(Utf8 == Bytes, "well-formed UTF-8 comes back byte for byte");
  Check(FromPcscText(Utf8.data(), Utf8.size()) == Name, "the result converts back to itself");
  Check(FromPcscText(nullptr, Size).empty(), "no text is an empty name");
  return 0;
}
