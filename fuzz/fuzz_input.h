// Turning fuzzer bytes into UTF-16 text and checking properties.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kx::fuzz {

// A byte below 0xF0 is one code unit of that value, so ASCII text is easy to reach; a byte from
// 0xF0 up takes the next two bytes as any code unit, so every other character occurs too.
inline std::u16string DecodeText(const std::uint8_t *Data, std::size_t Size) {
  std::u16string Text;
  for (std::size_t I = 0; I < Size; ++I) {
    if (Data[I] < 0xF0 || I + 2 >= Size) {
      Text += static_cast<char16_t>(Data[I]);
    } else {
      Text += static_cast<char16_t>(Data[I + 1] | Data[I + 2] << 8);
      I += 2;
    }
  }
  return Text;
}

// A failed property is a crash for libFuzzer, with the input saved as an artifact.
inline void Check(bool Holds, const char *What) {
  if (Holds) return;
  std::fprintf(stderr, "property failed: %s\n", What);
  std::abort();
}

}  // namespace kx::fuzz
