// POSIX run-time library loading: the dynamic loader's own search order.
#include <dlfcn.h>

#include "platform/library.h"

namespace kx::platform {

TLibHandle LoadSystemLibrary(const char *FileName) {
  return reinterpret_cast<TLibHandle>(dlopen(FileName, RTLD_NOW | RTLD_LOCAL));
}

void *GetLibraryProc(TLibHandle Library, const char *ProcName) {
  return Library ? dlsym(reinterpret_cast<void *>(Library), ProcName) : nullptr;
}

void FreeSystemLibrary(TLibHandle Library) {
  if (Library) dlclose(reinterpret_cast<void *>(Library));
}

}  // namespace kx::platform
