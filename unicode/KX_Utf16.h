// UTF-16 text read code point by code point, and UTF-8 written from it: one unit for the
// library (reader names for a UTF-8 resource manager) and kxcard (its output). Each unpaired
// surrogate, which no Unicode text holds and UTF-8 cannot carry, is one U+FFFD. Header-only,
// so the library's DLL stays free of dependencies.
#pragma once

#include <string>
#include <string_view>

namespace kx::unicode {

constexpr char32_t kReplacement = 0xFFFD;

constexpr bool IsHighSurrogate(char32_t C) { return C >= 0xD800 && C <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t C) { return C >= 0xDC00 && C <= 0xDFFF; }

// Calls Emit(code point) for each character of Text.
template <typename F>
void ForEachCodePoint(std::u16string_view Text, F Emit) {
  for (std::size_t I = 0; I < Text.size(); ++I) {
    const char32_t C = Text[I];
    if (IsHighSurrogate(C) && I + 1 < Text.size() && IsLowSurrogate(Text[I + 1])) {
      Emit(0x10000 + ((C - 0xD800) << 10) + (char32_t(Text[I + 1]) - 0xDC00));
      ++I;
    } else if (IsHighSurrogate(C) || IsLowSurrogate(C)) {
      Emit(kReplacement);
    } else {
      Emit(C);
    }
  }
}

// C is a code point that is no surrogate.
inline void AppendUtf8(std::string &Out, char32_t C) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    Out += static_cast<char>(0xC0 | (C >> 6));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    Out += static_cast<char>(0xE0 | (C >> 12));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (C >> 18));
    Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  }
}

inline std::string Utf8Of(std::u16string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  ForEachCodePoint(Text, [&Out](char32_t C) { AppendUtf8(Out, C); });
  return Out;
}

}  // namespace kx::unicode
