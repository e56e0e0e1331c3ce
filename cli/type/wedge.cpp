/*
 * Turns a reported card ID into the text to type, gives the characters such a text can hold, and
 * limits how often a reader's cards get through. TypedText parses the ID to bytes, reverses them
 * if the format asks, writes them as hex or decimal and adds the suffix. TypeGate keeps state
 * between calls and takes no lock, so calls on one gate must not overlap.
 */
#include "type/wedge.h"

#include <algorithm>
#include <cstdint>

namespace kxcard {

namespace {

constexpr std::size_t kMaxDecimalBytes = 8;  // what one unsigned 64-bit number holds

int HexDigit(char16_t C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  return -1;
}

// "04 A1 6A 81" as its bytes; nothing unless it is pairs of hex digits, one space between.
std::optional<std::vector<std::uint8_t>> Bytes(std::u16string_view CardId) {
  std::vector<std::uint8_t> Result;
  for (std::size_t I = 0; I < CardId.size(); I += 3) {
    // Each step covers two digits and a space, which only the last pair may lack: "04 A" fails at
    // I = 3, where 5 is past its size of 4.
    if (I + 2 > CardId.size() || (I + 2 < CardId.size() && CardId[I + 2] != u' ')) return std::nullopt;
    const int High = HexDigit(CardId[I]), Low = HexDigit(CardId[I + 1]);
    if (High < 0 || Low < 0) return std::nullopt;
    Result.push_back(static_cast<std::uint8_t>(High * 16 + Low));
  }
  // The loop lets "04 A1 " through, so the trailing space is refused here.
  if (Result.empty() || CardId.back() == u' ') return std::nullopt;
  return Result;
}

std::string Hex(const std::vector<std::uint8_t> &Uid, std::string_view Between) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string Text;
  for (const std::uint8_t Byte : Uid) {
    if (!Text.empty()) Text += Between;
    Text += kDigits[Byte >> 4];
    Text += kDigits[Byte & 15];
  }
  return Text;
}

std::string_view SuffixText(TypeSuffix Suffix) {
  switch (Suffix) {
    case TypeSuffix::Enter: return "\n";
    case TypeSuffix::Tab: return "\t";
    case TypeSuffix::None: break;
  }
  return "";
}

std::string Decimal(const std::vector<std::uint8_t> &Uid) {
  std::uint64_t Value = 0;
  // 04 A1 gives 4 * 256 + 161 = 1185. A ninth byte would push the first one out, hence TypedText's
  // size check before the call.
  for (const std::uint8_t Byte : Uid) Value = Value << 8 | Byte;
  return std::to_string(Value);
}

}  // namespace

std::optional<std::string> TypedText(const TypeOptions &Type, std::u16string_view CardId, std::string &Error) {
  auto Uid = Bytes(CardId);
  if (!Uid) {
    Error = "the card ID is not hex bytes";
    return std::nullopt;
  }
  const bool Reversed = Type.Format == TypeFormat::HexReversed || Type.Format == TypeFormat::DecReversed;
  // Whole bytes change places, not digits: 04 A1 becomes A1 04.
  if (Reversed) std::reverse(Uid->begin(), Uid->end());
  std::string Text;
  switch (Type.Format) {
    case TypeFormat::Hex:
    case TypeFormat::HexReversed:
      Text = Hex(*Uid, "");
      break;
    case TypeFormat::HexSpaced:
      Text = Hex(*Uid, " ");
      break;
    case TypeFormat::Dec:
    case TypeFormat::DecReversed:
      if (Uid->size() > kMaxDecimalBytes) {
        Error = "a UID of " + std::to_string(Uid->size()) + " bytes has no decimal form (at most " +
                std::to_string(kMaxDecimalBytes) + " bytes)";
        return std::nullopt;
      }
      Text = Decimal(*Uid);
      break;
  }
  return Text += SuffixText(Type.Suffix);
}

std::string TypedAlphabet(const TypeOptions &Type) {
  // Keep in step with TypedText: the uinput keyboard gets strokes for these characters only and
  // refuses a text holding another.
  std::string Alphabet = "0123456789";
  if (Type.Format != TypeFormat::Dec && Type.Format != TypeFormat::DecReversed) Alphabet += "ABCDEF";
  if (Type.Format == TypeFormat::HexSpaced) Alphabet += ' ';
  return Alphabet += SuffixText(Type.Suffix);
}

bool TypeGate::Allow(std::u16string_view Reader, Clock::time_point Now) {
  const auto Found = std::find_if(FLastTyped.begin(), FLastTyped.end(), [Reader](const auto &E) { return E.first == Reader; });
  if (Found == FLastTyped.end()) {
    FLastTyped.emplace_back(std::u16string(Reader), Now);
    return true;
  }
  // The gap belongs to the reader, so a different card within it is refused too. A refusal does
  // not restart it: of reads at 0, 200 and 400 ms, the first and third pass.
  if (Now - Found->second < kTypeGap) return false;
  Found->second = Now;
  return true;
}

}  // namespace kxcard
