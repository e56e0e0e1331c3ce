// Libraries kxcard loads at run time (dlopen), when a mode first needs them: the station's with
// --mqtt, the wedge's with --type. kxcard links none of them, so without that mode they are
// neither needed to start it nor mapped. Linux only.
//
// A library is a table: a struct with the sonames to load, the Debian package that has them, the
// name its errors give it, and KX_LIBRARY_FUNCTIONS of an X-macro list of the functions kxcard
// calls, named as in the library's header:
//
//   #define KX_EVDEV_FUNCTIONS(X) X(libevdev_new) X(libevdev_free)
//   struct EvdevLibrary {
//     static constexpr const char *Sonames[] = {"libevdev.so.2"}, *Package = "libevdev2", *Name = "libevdev";
//     KX_LIBRARY_FUNCTIONS(KX_EVDEV_FUNCTIONS)
//   };
//   const EvdevLibrary *Ev = LoadedLibrary<EvdevLibrary>(Failure);  // then Ev->libevdev_new()
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kxcard {

// Each function of the list Functions as a member of the type its header declares (a call that
// does not fit it does not compile), and EachFunction, which gives Visit each name and member.
#define KX_LIBRARY_MEMBER(Name) decltype(&::Name) Name = nullptr;
#define KX_LIBRARY_VISIT(Name) Visit(#Name, Name);
#define KX_LIBRARY_FUNCTIONS(Functions) \
  Functions(KX_LIBRARY_MEMBER)          \
  template <typename Visitor>           \
  void EachFunction(Visitor &&Visit) {  \
    Functions(KX_LIBRARY_VISIT)         \
  }

// Why a table could not be filled.
struct LibraryFailure {
  const char *Name = nullptr;     // the library as its table names it
  const char *Package = nullptr;  // Debian's package that has it
  std::string Reason{};           // the dynamic loader's, when a library could not be loaded
  const char *Missing = nullptr;  // else the function that none of them has

  // The station's words: "cannot load libsqlite3.so.0 (Debian's package libsqlite3-0): ...".
  std::string Text() const;
  // The wedge's, for what User needs the library for: "/dev/uinput needs libevdev (Debian:
  // libevdev2): ...".
  std::string NeededBy(std::string_view User) const;
};

namespace library_detail {

// The libraries of Sonames, loaded in order (the first that cannot be loaded ends it, Reason
// saying why); nothing is loaded when one cannot be.
std::optional<std::vector<void *>> Open(std::span<const char *const> Sonames, std::string &Reason);
void Close(const std::vector<void *> &Handles);
// Name in the first of Handles that has it, or nothing.
void *Find(const std::vector<void *> &Handles, const char *Name);

template <typename Table>
std::optional<Table> Load(LibraryFailure &Failure) {
  const auto Handles = Open(Table::Sonames, Failure.Reason);
  if (!Handles) return std::nullopt;
  Table Functions;
  Functions.EachFunction([&](const char *Name, auto &Slot) {
    if (Failure.Missing) return;
    void *Symbol = Find(*Handles, Name);
    if (Symbol == nullptr) {
      Failure.Missing = Name;
      return;
    }
    // dlsym gives an object pointer; the function pointer is copied from it.
    static_assert(sizeof Slot == sizeof Symbol);
    std::memcpy(&Slot, &Symbol, sizeof Slot);
  });
  if (Failure.Missing) {
    Close(*Handles);
    return std::nullopt;
  }
  return Functions;
}

}  // namespace library_detail

// Table's functions, its libraries loaded at the first call and kept for the process; nothing,
// with Failure set, when one cannot be loaded or lacks a function (and so at every later call).
template <typename Table>
const Table *LoadedLibrary(LibraryFailure &Failure) {
  static LibraryFailure Why{.Name = Table::Name, .Package = Table::Package};
  static const std::optional<Table> Library = library_detail::Load<Table>(Why);
  if (!Library) Failure = Why;
  return Library ? &*Library : nullptr;
}

}  // namespace kxcard
