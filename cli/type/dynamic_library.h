// A shared library loaded at run time (dlopen), so that kxcard without --type neither links nor
// loads the libraries of the X server or of uinput.
#pragma once

#include <dlfcn.h>

#include <string>

namespace kxcard {

class DynamicLibrary {
 public:
  // Error holds dlerror's text when the library cannot be loaded.
  DynamicLibrary(const char *Name, std::string &Error) : FHandle(dlopen(Name, RTLD_NOW | RTLD_LOCAL)) {
    if (!FHandle) Error = dlerror();
  }
  ~DynamicLibrary() {
    if (FHandle) dlclose(FHandle);
  }
  DynamicLibrary(const DynamicLibrary &) = delete;
  DynamicLibrary &operator=(const DynamicLibrary &) = delete;

  explicit operator bool() const { return FHandle != nullptr; }

  // Fn is the function Name of the library, declared by the library's own header; false (Error
  // naming it) when the library has no such function.
  template <typename Function>
  bool Get(Function *&Fn, const char *Name, std::string &Error) {
    Fn = reinterpret_cast<Function *>(dlsym(FHandle, Name));
    if (!Fn) Error = std::string("it has no ") + Name;
    return Fn != nullptr;
  }

 private:
  void *FHandle;
};

}  // namespace kxcard
