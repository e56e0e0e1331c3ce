#include "common/library.h"

#include <dlfcn.h>

namespace kxcard {

std::string LibraryFailure::Text() const {
  if (Missing) return std::string(Name) + " lacks " + Missing + ": too old a version";
  return std::string("cannot load ") + Name + " (Debian's package " + Package + "): " + Reason;
}

std::string LibraryFailure::NeededBy(std::string_view User) const {
  const std::string Why = Missing ? std::string("it has no ") + Missing : Reason;
  return std::string(User) + " needs " + Name + " (Debian: " + Package + "): " + Why;
}

namespace library_detail {

std::optional<std::vector<void *>> Open(std::span<const char *const> Sonames, std::string &Reason) {
  std::vector<void *> Handles;
  for (const char *Soname : Sonames) {
    void *Handle = dlopen(Soname, RTLD_NOW | RTLD_LOCAL);
    if (Handle == nullptr) {
      Reason = dlerror();
      Close(Handles);
      return std::nullopt;
    }
    Handles.push_back(Handle);
  }
  return Handles;
}

void Close(const std::vector<void *> &Handles) {
  for (void *Handle : Handles) dlclose(Handle);
}

void *Find(const std::vector<void *> &Handles, const char *Name) {
  for (void *Handle : Handles) {
    if (void *Symbol = dlsym(Handle, Name)) return Symbol;
  }
  return nullptr;
}

}  // namespace library_detail

}  // namespace kxcard
