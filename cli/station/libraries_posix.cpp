#include <dlfcn.h>

#include <cstring>
#include <optional>

#include "station/libraries.h"

namespace kxcard {

namespace {

// dlsym gives an object pointer; a function pointer is copied from it.
template <typename Fn>
bool Bind(void *Handle, const char *Name, Fn &Slot) {
  void *Symbol = dlsym(Handle, Name);
  if (Symbol == nullptr) return false;
  static_assert(sizeof Slot == sizeof Symbol);
  std::memcpy(&Slot, &Symbol, sizeof Slot);
  return true;
}

// Each table's library and how its functions are found: Fill gives the first missing name.
template <typename Table>
struct Source;
#define KX_LIBRARY_BIND(Name) \
  if (!Bind(Handle, #Name, Functions.Name)) return #Name;
#define KX_LIBRARY_SOURCE(Table, Functions_, SonameText, PackageText)                   \
  template <>                                                                           \
  struct Source<Table> {                                                                \
    static constexpr const char *Soname = SonameText, *Package = PackageText;           \
    static const char *Fill(void *Handle, Table &Functions) {                           \
      Functions_(KX_LIBRARY_BIND) return nullptr;                                       \
    }                                                                                   \
  };
KX_LIBRARY_SOURCE(MosquittoLibrary, KX_MOSQUITTO_FUNCTIONS, "libmosquitto.so.1", "libmosquitto1")
KX_LIBRARY_SOURCE(SqliteLibrary, KX_SQLITE_FUNCTIONS, "libsqlite3.so.0", "libsqlite3-0")
#undef KX_LIBRARY_SOURCE
#undef KX_LIBRARY_BIND

// Loads the library once, for the process, and fills its table; the reason when it cannot.
template <typename Table>
std::optional<Table> Load(std::string &Error) {
  using From = Source<Table>;
  void *Handle = dlopen(From::Soname, RTLD_NOW | RTLD_LOCAL);
  if (Handle == nullptr) {
    Error = std::string("cannot load ") + From::Soname + " (Debian's package " + From::Package + "): " + dlerror();
    return std::nullopt;
  }
  Table Functions;
  if (const char *Missing = From::Fill(Handle, Functions)) {
    Error = std::string(From::Soname) + " lacks " + Missing + ": too old a version";
    return std::nullopt;
  }
  return Functions;
}

template <typename Table>
const Table *Loaded(std::string &Error) {
  static std::string Why;
  static const std::optional<Table> Library = Load<Table>(Why);
  if (!Library) Error = Why;
  return Library ? &*Library : nullptr;
}

}  // namespace

const MosquittoLibrary *Mosquitto(std::string &Error) { return Loaded<MosquittoLibrary>(Error); }
const SqliteLibrary *Sqlite(std::string &Error) { return Loaded<SqliteLibrary>(Error); }

}  // namespace kxcard
