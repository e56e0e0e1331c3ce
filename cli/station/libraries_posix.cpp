#include <dlfcn.h>

#include <cstring>
#include <optional>

#include "station/libraries.h"

namespace kxcard {

namespace {

// Loads Soname and fills Table through Fill(Library handle, the first missing name); the
// library stays loaded for the process.
template <typename Table, typename FillFn>
std::optional<Table> Load(const char *Soname, const char *Package, FillFn Fill, std::string &Error) {
  void *Handle = dlopen(Soname, RTLD_NOW | RTLD_LOCAL);
  if (Handle == nullptr) {
    Error = std::string("cannot load ") + Soname + " (Debian's package " + Package + "): " + dlerror();
    return std::nullopt;
  }
  Table Functions;
  if (const char *Missing = Fill(Handle, Functions)) {
    Error = std::string(Soname) + " lacks " + Missing + ": too old a version";
    return std::nullopt;
  }
  return Functions;
}

// dlsym gives an object pointer; a function pointer is copied from it.
template <typename Fn>
bool Bind(void *Handle, const char *Name, Fn &Slot) {
  void *Symbol = dlsym(Handle, Name);
  if (Symbol == nullptr) return false;
  static_assert(sizeof Slot == sizeof Symbol);
  std::memcpy(&Slot, &Symbol, sizeof Slot);
  return true;
}

#define KX_LIBRARY_BIND(Name) \
  if (!Bind(Handle, #Name, Functions.Name)) return #Name;

}  // namespace

const MosquittoLibrary *Mosquitto(std::string &Error) {
  static std::string Why;
  static const std::optional<MosquittoLibrary> Library = Load<MosquittoLibrary>(
      "libmosquitto.so.1", "libmosquitto1",
      [](void *Handle, MosquittoLibrary &Functions) -> const char * {
        KX_MOSQUITTO_FUNCTIONS(KX_LIBRARY_BIND)
        return nullptr;
      },
      Why);
  if (!Library) Error = Why;
  return Library ? &*Library : nullptr;
}

const SqliteLibrary *Sqlite(std::string &Error) {
  static std::string Why;
  static const std::optional<SqliteLibrary> Library = Load<SqliteLibrary>(
      "libsqlite3.so.0", "libsqlite3-0",
      [](void *Handle, SqliteLibrary &Functions) -> const char * {
        KX_SQLITE_FUNCTIONS(KX_LIBRARY_BIND)
        return nullptr;
      },
      Why);
  if (!Library) Error = Why;
  return Library ? &*Library : nullptr;
}

}  // namespace kxcard
