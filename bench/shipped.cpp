#include "bench/shipped.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace kxbench {

namespace {

void *Lookup(void *Handle, const char *Name) {
  void *Address = dlsym(Handle, Name);
  if (!Address) throw std::runtime_error(std::string("the shipped library lacks ") + Name);
  return Address;
}

}  // namespace

// RTLD_LOCAL and look-ups on the handle: a host's own symbols never stand in for the library's.
// It is never unloaded: what the library keeps for the whole process (the interface records of
// freed objects) would otherwise count as leaked.
TShippedLibrary::TShippedLibrary(const char *Path) {
  void *Handle = dlopen(Path, RTLD_NOW | RTLD_LOCAL);
  if (!Handle) throw std::runtime_error(std::string("cannot load ") + Path + ": " + dlerror());
  FExport = reinterpret_cast<decltype(FExport)>(Lookup(Handle, "KX_SmartcardIntf"));
  FProcessMessages = reinterpret_cast<decltype(FProcessMessages)>(Lookup(Handle, "KX_ProcessMessages"));
}

IKX_Smartcard *TShippedLibrary::NewSmartcard() const {
  IKX_Smartcard *Card = nullptr;
  FExport(&Card);
  if (!Card) throw std::runtime_error("the export made no smartcard object");
  return Card;
}

bool TShippedLibrary::PumpUntil(const std::function<bool()> &Done, TClock::time_point Deadline) const {
  while (!Done()) {
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    if (Left <= 0) return false;
    if (FProcessMessages(static_cast<int>(Left)) < 0) throw std::runtime_error("KX_ProcessMessages failed");
  }
  return true;
}

void TShippedLibrary::PumpFor(std::chrono::milliseconds Time) const {
  PumpUntil([] { return false; }, TClock::now() + Time);
}

std::string Narrow(KX_BSTR Text) {
  if (!Text) return {};
  std::uint32_t Bytes;
  std::memcpy(&Bytes, reinterpret_cast<const char *>(Text) - sizeof Bytes, sizeof Bytes);
  std::string Out;
  for (std::uint32_t I = 0; I < Bytes / 2; ++I) Out += Text[I] < 0x80 ? static_cast<char>(Text[I]) : '?';
  return Out;
}

}  // namespace kxbench
