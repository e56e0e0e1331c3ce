// POSIX: dlopen, and the library's own KX_ProcessMessages.
#include <dlfcn.h>

#include <stdexcept>

#include "kxshipped.h"

namespace kxtest::shipped {

namespace {

struct TLibrary {
  TExport Export;
  TEventExport EventExport;
  int (*ProcessMessages)(int TimeoutMs);
};

void *Lookup(void *Handle, const char *Name) {
  void *Address = dlsym(Handle, Name);
  if (!Address) throw std::runtime_error(std::string("the shipped library lacks ") + Name);
  return Address;
}

// RTLD_LOCAL and look-ups on the handle: a host's own symbols (a test links the library's units
// too) never stand in for the library's. It is never unloaded: what the library keeps for the
// whole process (the interface records of freed objects) would otherwise count as leaked.
TLibrary Load() {
  void *Handle = dlopen(KX_SMARTCARD_FILE, RTLD_NOW | RTLD_LOCAL);
  if (!Handle) throw std::runtime_error(std::string("cannot load " KX_SMARTCARD_FILE ": ") + dlerror());
  return {reinterpret_cast<TExport>(Lookup(Handle, "KX_SmartcardIntf")),
          reinterpret_cast<TEventExport>(Lookup(Handle, "KX_SetEventCallback")),
          reinterpret_cast<int (*)(int)>(Lookup(Handle, "KX_ProcessMessages"))};
}

const TLibrary &Library() {
  static const TLibrary Loaded = Load();
  return Loaded;
}

}  // namespace

TExport SmartcardExport() { return Library().Export; }

TEventExport EventCallbackExport() { return Library().EventExport; }

int ProcessMessages(int TimeoutMs) { return Library().ProcessMessages(TimeoutMs); }

}  // namespace kxtest::shipped
