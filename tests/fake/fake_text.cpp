// The two conversions of fake_text.h: Windows converts through its own API; pcsc-lite's text
// already is UTF-8.
#include "tests/fake/fake_text.h"

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace kx::fake::rm {

#if defined(_WIN32)
TPcscText FromUtf8(const std::string &Text) {
  // With a null buffer the call only measures. The length is passed explicitly, so Count holds no
  // terminating NUL: the two UTF-8 bytes C3 A9 give 1. Empty text gives 0, and the result stays
  // empty.
  int Count = MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring Wide(static_cast<std::size_t>(Count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Wide.data(), Count);
  return TPcscText(Wide.begin(), Wide.end());
}

std::string ToUtf8(const TPcscText &Text) {
  std::wstring Wide(Text.begin(), Text.end());
  // Measures first, then fills, as in FromUtf8. One UTF-16 unit can need up to three bytes, so
  // Wide.size() would be too small a buffer.
  int Count = WideCharToMultiByte(CP_UTF8, 0, Wide.data(), static_cast<int>(Wide.size()), nullptr, 0, nullptr, nullptr);
  std::string Narrow(static_cast<std::size_t>(Count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Wide.data(), static_cast<int>(Wide.size()), Narrow.data(), Count, nullptr, nullptr);
  return Narrow;
}
#else
TPcscText FromUtf8(const std::string &Text) { return Text; }
std::string ToUtf8(const TPcscText &Text) { return Text; }
#endif

}  // namespace kx::fake::rm
