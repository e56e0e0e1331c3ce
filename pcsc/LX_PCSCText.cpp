// Reader names between UTF-16 and the resource manager's text. Where that text is UTF-16 too
// the conversion is a copy; where it is UTF-8 (pcsc-lite) it is transcoded here, every
// ill-formed sequence becoming one U+FFFD, so nothing the resource manager sends can make a
// conversion read past its count. Counted conversions keep embedded NULs.
#include <iterator>
#include <type_traits>

#include "KX_Utf16.h"
#include "pcsc/LX_PCSCDef.h"

namespace kx {

namespace {

using unicode::kReplacement;

// Above U+FFFF the offset from 0x10000 is split into two ten-bit halves. U+1F600 leaves 0xF600,
// whose upper half 0x3D gives D83D and lower half 0x200 gives DE00.
void AppendUtf16(std::u16string &Out, char32_t C) {
  if (C < 0x10000) {
    Out += static_cast<char16_t>(C);
  } else {
    Out += static_cast<char16_t>(0xD800 + ((C - 0x10000) >> 10));
    Out += static_cast<char16_t>(0xDC00 + ((C - 0x10000) & 0x3FF));
  }
}

// The length of the sequence a lead byte starts and the range its second byte must fall in
// (which rules out overlong forms, surrogates and code points above U+10FFFF); 0 if invalid.
struct TLead {
  int Length;
  unsigned char Low, High;
};

TLead LeadOf(unsigned char B) {
  if (B >= 0xC2 && B <= 0xDF) return {2, 0x80, 0xBF};
  if (B == 0xE0) return {3, 0xA0, 0xBF};
  // Must come before the E1 to EF range, which contains ED and would let encoded surrogates
  // through.
  if (B == 0xED) return {3, 0x80, 0x9F};
  if (B >= 0xE1 && B <= 0xEF) return {3, 0x80, 0xBF};
  if (B == 0xF0) return {4, 0x90, 0xBF};
  if (B >= 0xF1 && B <= 0xF3) return {4, 0x80, 0xBF};
  if (B == 0xF4) return {4, 0x80, 0x8F};
  // Left over are the continuation bytes 80 to BF, C0 and C1, which could only start overlong
  // forms, and F5 to FF.
  return {0, 0, 0};
}

[[maybe_unused]] std::u16string Utf16Of(const char *Text, std::size_t Count) {
  std::u16string Out;
  // Enough for any input: no byte yields more than one UTF-16 unit, and a four-byte sequence
  // yields two.
  Out.reserve(Count);
  std::size_t I = 0;
  while (I < Count) {
    auto B = static_cast<unsigned char>(Text[I]);
    if (B < 0x80) {
      Out += static_cast<char16_t>(B);
      ++I;
      continue;
    }
    TLead Lead = LeadOf(B);
    // Keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3, 0x07 for 4. For
    // length 0 the value is meaningless and is never appended.
    char32_t C = B & (0x7F >> Lead.Length);
    int Taken = 1;
    for (; Lead.Length > 0 && Taken < Lead.Length && I + Taken < Count; ++Taken) {
      auto Next = static_cast<unsigned char>(Text[I + Taken]);
      unsigned char Low = Taken == 1 ? Lead.Low : 0x80, High = Taken == 1 ? Lead.High : 0xBF;
      // The byte that does not fit is not counted in Taken, so it is read afresh as a possible
      // lead. E2 82 41 becomes one U+FFFD followed by "A".
      if (Next < Low || Next > High) break;
      C = (C << 6) | (Next & 0x3F);
    }
    // An invalid lead byte, or a sequence cut short, is one replacement for what was read.
    AppendUtf16(Out, Taken == Lead.Length ? C : kReplacement);
    // Taken is at least 1, even for an invalid lead byte, so the loop always advances.
    I += Taken;
  }
  return Out;
}

template <typename TChar>
std::basic_string<TChar> FromUtf16(const char16_t *Text, std::size_t Count) {
  if constexpr (std::is_same_v<TChar, char16_t>) {
    return std::u16string(Text, Count);
  } else {
    return unicode::Utf8Of(std::u16string_view(Text, Count));
  }
}

template <typename TChar>
std::u16string ToUtf16(const TChar *Text, std::size_t Count) {
  if constexpr (std::is_same_v<TChar, char16_t>) {
    return std::u16string(Text, Count);
  } else {
    return Utf16Of(Text, Count);
  }
}

}  // namespace

TPcscText ToPcscText(const std::u16string &Text) { return FromUtf16<TPcscChar>(Text.data(), Text.size()); }

std::u16string FromPcscText(const TPcscChar *Text, std::size_t Count) {
  // A null pointer gives empty text whatever Count says.
  if (Text == nullptr) return std::u16string();
  return ToUtf16(Text, Count);
}

// Splits at NULs and drops empty pieces, so the closing double NUL adds no name. "A", NUL, "BC",
// NUL, NUL with Count 6 gives "A" and "BC".
std::vector<TPcscText> SplitPcscMultiString(const TPcscChar *Text, std::size_t Count) {
  std::vector<TPcscText> Names;
  std::size_t Start = 0;
  for (std::size_t I = 0; I <= Count; ++I) {
    if (I < Count && Text[I] != 0) continue;
    if (I > Start) Names.emplace_back(Text + Start, Text + I);
    Start = I + 1;
  }
  return Names;
}

std::u16string PcscResultName(TPcscResult Result) {
  // The SCARD_ results by their number, from 0x80100001 and from 0x80100065.
  static constexpr const char *Errors[] = {
      "SCARD_F_INTERNAL_ERROR", "SCARD_E_CANCELLED", "SCARD_E_INVALID_HANDLE", "SCARD_E_INVALID_PARAMETER",
      "SCARD_E_INVALID_TARGET", "SCARD_E_NO_MEMORY", "SCARD_F_WAITED_TOO_LONG", "SCARD_E_INSUFFICIENT_BUFFER",
      "SCARD_E_UNKNOWN_READER", "SCARD_E_TIMEOUT", "SCARD_E_SHARING_VIOLATION", "SCARD_E_NO_SMARTCARD",
      "SCARD_E_UNKNOWN_CARD", "SCARD_E_CANT_DISPOSE", "SCARD_E_PROTO_MISMATCH", "SCARD_E_NOT_READY",
      "SCARD_E_INVALID_VALUE", "SCARD_E_SYSTEM_CANCELLED", "SCARD_F_COMM_ERROR", "SCARD_F_UNKNOWN_ERROR",
      "SCARD_E_INVALID_ATR", "SCARD_E_NOT_TRANSACTED", "SCARD_E_READER_UNAVAILABLE", "SCARD_P_SHUTDOWN",
      "SCARD_E_PCI_TOO_SMALL", "SCARD_E_READER_UNSUPPORTED", "SCARD_E_DUPLICATE_READER",
      "SCARD_E_CARD_UNSUPPORTED", "SCARD_E_NO_SERVICE", "SCARD_E_SERVICE_STOPPED", "SCARD_E_UNEXPECTED",
      "SCARD_E_ICC_INSTALLATION", "SCARD_E_ICC_CREATEORDER", "SCARD_E_UNSUPPORTED_FEATURE",
      "SCARD_E_DIR_NOT_FOUND", "SCARD_E_FILE_NOT_FOUND", "SCARD_E_NO_DIR", "SCARD_E_NO_FILE",
      "SCARD_E_NO_ACCESS", "SCARD_E_WRITE_TOO_MANY", "SCARD_E_BAD_SEEK", "SCARD_E_INVALID_CHV",
      "SCARD_E_UNKNOWN_RES_MNG", "SCARD_E_NO_SUCH_CERTIFICATE", "SCARD_E_CERTIFICATE_UNAVAILABLE",
      "SCARD_E_NO_READERS_AVAILABLE", "SCARD_E_COMM_DATA_LOST", "SCARD_E_NO_KEY_CONTAINER",
      "SCARD_E_SERVER_TOO_BUSY"};
  // A name's position is its code, so entries in either table must stay in order and without gaps.
  static constexpr const char *Warnings[] = {
      "SCARD_W_UNSUPPORTED_CARD", "SCARD_W_UNRESPONSIVE_CARD", "SCARD_W_UNPOWERED_CARD", "SCARD_W_RESET_CARD",
      "SCARD_W_REMOVED_CARD", "SCARD_W_SECURITY_VIOLATION", "SCARD_W_WRONG_CHV", "SCARD_W_CHV_BLOCKED",
      "SCARD_W_EOF", "SCARD_W_CANCELLED_BY_USER", "SCARD_W_CARD_NOT_AUTHENTICATED"};
  const char *Name = nullptr;
  // The unsigned subtraction wraps for codes below the base, so one comparison checks both ends.
  // 0x80100002 gives index 1, SCARD_E_CANCELLED. The two tables' ranges do not overlap, so at most
  // one test matches.
  if (Result - 0x80100001u < std::size(Errors)) Name = Errors[Result - 0x80100001u];
  if (Result - 0x80100065u < std::size(Warnings)) Name = Warnings[Result - 0x80100065u];
  std::string Text;
  if (Name) {
    Text = Name;
  } else {
    static constexpr char Digits[] = "0123456789ABCDEF";
    Text = "0x";
    // Takes the highest four bits first and keeps leading zeros, so an unnamed code always shows
    // eight digits; 0 gives 0x00000000.
    for (int Shift = 28; Shift >= 0; Shift -= 4) Text += Digits[(Result >> Shift) & 0xF];
  }
  // Widening each char is a correct conversion only because the names and digits are plain ASCII.
  return std::u16string(Text.begin(), Text.end());
}

}  // namespace kx
