// Win32 run-time library loading: the system directory only.
#include <windows.h>

#include <string>

#include "platform/library.h"

namespace kx::platform {

TLibHandle LoadSystemLibrary(const char *FileName) {
  // The length -1 makes Size count the terminating NUL. This first call only measures; a FileName
  // that is not valid UTF-8 yields 0 and so the null handle.
  const int Size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, FileName, -1, nullptr, 0);
  if (Size <= 0) return 0;
  std::wstring Wide(static_cast<std::size_t>(Size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, FileName, -1, Wide.data(), Size);
  return reinterpret_cast<TLibHandle>(LoadLibraryExW(Wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

// A 0 handle from a failed load gives null here, like a name the library does not export.
void *GetLibraryProc(TLibHandle Library, const char *ProcName) {
  if (!Library) return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(Library), ProcName));
}

void FreeSystemLibrary(TLibHandle Library) {
  if (Library) FreeLibrary(reinterpret_cast<HMODULE>(Library));
}

}  // namespace kx::platform
