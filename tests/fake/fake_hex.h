// Bytes from hex text, for the fake itself and the tests that script it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kx::fake {

// "3B 8F 80 01", "3b8f8001": anything but hex digits is skipped. Nothing for an odd count of
// digits.
inline std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view Text) {
  auto Digit = [](char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> Bytes;
  int High = -1;
  for (char C : Text) {
    const int Value = Digit(C);
    if (Value < 0) continue;
    if (High < 0) {
      High = Value;
    } else {
      Bytes.push_back(static_cast<std::uint8_t>(High * 16 + Value));
      High = -1;
    }
  }
  if (High >= 0) return std::nullopt;
  return Bytes;
}

}  // namespace kx::fake
