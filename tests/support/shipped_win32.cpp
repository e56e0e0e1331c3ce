// Windows: LoadLibrary, and the thread's window messages.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "kxshipped.h"
#include "kxtest.h"

namespace kxtest::shipped {

namespace {

// Beside the program, where the build copies it; never freed, as a host keeps it.
HMODULE Library() {
  static const HMODULE Loaded = LoadLibraryA(KX_SMARTCARD_FILE);
  if (!Loaded)
    throw std::runtime_error("cannot load " KX_SMARTCARD_FILE ": error " + std::to_string(GetLastError()));
  return Loaded;
}

void *Lookup(const char *Name) {
  FARPROC Export = GetProcAddress(Library(), Name);
  if (!Export) throw std::runtime_error(std::string("the shipped library lacks ") + Name);
  return reinterpret_cast<void *>(Export);
}

}  // namespace

TExport SmartcardExport() {
  static const TExport Export = reinterpret_cast<TExport>(Lookup("KX_SmartcardIntf"));
  return Export;
}

TEventExport EventCallbackExport() {
  static const TEventExport Export = reinterpret_cast<TEventExport>(Lookup("KX_SetEventCallback"));
  return Export;
}

int ProcessMessages(int TimeoutMs) { return PumpMessages(TimeoutMs); }

}  // namespace kxtest::shipped
