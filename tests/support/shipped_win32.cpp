// Windows: LoadLibrary, and the thread's window messages.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "kxshipped.h"
#include "kxtest.h"

namespace kxtest::shipped {

namespace {

// Beside the program, where the build copies it; never freed, as a host keeps it.
TExport Load() {
  HMODULE Library = LoadLibraryA(KX_SMARTCARD_FILE);
  if (!Library)
    throw std::runtime_error("cannot load " KX_SMARTCARD_FILE ": error " + std::to_string(GetLastError()));
  FARPROC Export = GetProcAddress(Library, "KX_SmartcardIntf");
  if (!Export) throw std::runtime_error("the shipped library lacks KX_SmartcardIntf");
  return reinterpret_cast<TExport>(reinterpret_cast<void *>(Export));
}

}  // namespace

TExport SmartcardExport() {
  static const TExport Export = Load();
  return Export;
}

int ProcessMessages(int TimeoutMs) { return PumpMessages(TimeoutMs); }

}  // namespace kxtest::shipped
