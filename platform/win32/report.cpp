// Win32 error report: the debugger's output (OutputDebugString).
#include <windows.h>

#include <string>

#include "platform/internal.h"

namespace kx::platform::detail {

void ReportError(const std::string &Text) {
  const std::string Line = Text + "\n";
  // The length -1 makes the count include the terminating zero: "Hi" gives Size 4, for two
  // letters, the line feed and the zero.
  const int Size = MultiByteToWideChar(CP_UTF8, 0, Line.c_str(), -1, nullptr, 0);
  // A conversion that fails drops the report; the caller is not told.
  if (Size <= 0) return;
  std::wstring Wide(static_cast<std::size_t>(Size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Line.c_str(), -1, Wide.data(), Size);
  OutputDebugStringW(Wide.c_str());
}

}  // namespace kx::platform::detail
