// Typing through the X server's XTest extension. Each character is looked up in the server's
// current keyboard map (its XKB map, in the group in use), so that the same text comes out on a
// US, French or German layout: a key and the modifiers of the level that holds the character.
// Whatever modifiers the user holds, latched or locked (Caps Lock) are lifted for the text and
// put back after it. libX11 and libXtst are loaded here, at run time; their headers give only
// the declarations.
#include <bit>
#include <optional>
#include <vector>

// Before X's headers, whose macros (None, True) would clash with its names.
#include "common/library.h"
#include "type/keyboard.h"
#include "type/xkb_keymap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kxcard {

namespace {

// A key press with the modifiers it needs.
struct Stroke {
  KeyCode Key = 0;
  unsigned Modifiers = 0;  // a mask of the core modifiers (ShiftMask, Mod5Mask, ...)
};

// The functions of libX11 and libXtst that typing uses.
#define KX_X_FUNCTIONS(X)                                                                                     \
  X(XOpenDisplay) X(XCloseDisplay) X(XSync) X(XkbQueryExtension) X(XkbGetMap) X(XkbFreeKeyboard) X(XkbGetState) \
  X(XkbLockModifiers) X(XkbLatchModifiers) X(XQueryKeymap) X(XGetModifierMapping) X(XFreeModifiermap)           \
  X(XTestQueryExtension) X(XTestFakeKeyEvent)

struct XLibrary {
  static constexpr const char *Sonames[] = {"libX11.so.6", "libXtst.so.6"}, *Name = "libX11 and libXtst",
                               *Package = "libxtst6";
  KX_LIBRARY_FUNCTIONS(KX_X_FUNCTIONS)
};

class XTestKeyboard final : public Keyboard {
 public:
  XTestKeyboard(const XLibrary &X, Display *Connection, std::string DisplayName)
      : X(X), FDisplay(Connection), FDisplayName(std::move(DisplayName)) {}

  ~XTestKeyboard() override { X.XCloseDisplay(FDisplay); }

  std::string Name() const override { return "XTest on the X display " + FDisplayName; }

  bool Type(std::string_view Text, std::string &Error) override {
    std::vector<Stroke> Strokes;
    XModifierKeymap *Modifiers = X.XGetModifierMapping(FDisplay);
    if (!Modifiers) {
      Error = "the X server gave no modifier map";
      return false;
    }
    const bool Mapped = Lookup(Text, Strokes, Error);
    if (Mapped) TypeStrokes(Strokes, *Modifiers);
    X.XFreeModifiermap(Modifiers);
    if (!Mapped) return false;
    X.XSync(FDisplay, False);
    return true;
  }

 private:
  // Every character's stroke in the current map, or false (Error naming the first that has none):
  // a text is typed whole or not at all.
  bool Lookup(std::string_view Text, std::vector<Stroke> &Strokes, std::string &Error) {
    XkbDescPtr Map = X.XkbGetMap(FDisplay, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    XkbStateRec State{};
    if (!Map || X.XkbGetState(FDisplay, XkbUseCoreKbd, &State) != Success) {
      if (Map) X.XkbFreeKeyboard(Map, XkbAllComponentsMask, True);
      Error = "the X server gave no keyboard map";
      return false;
    }
    for (const char C : Text) {
      const auto Found = Find(Map, State.group, KeySymOf(C));
      if (!Found) {
        Error = "the keyboard map has no key for '" + CharacterName(C) + "'";
        break;
      }
      Strokes.push_back(*Found);
    }
    X.XkbFreeKeyboard(Map, XkbAllComponentsMask, True);
    return Strokes.size() == Text.size();
  }

  // The key and modifiers that give Sym in Group, the fewest modifiers first. A level reached
  // only with Caps Lock is not used: the locks are lifted while typing.
  static std::optional<Stroke> Find(XkbDescPtr Map, int Group, KeySym Sym) {
    std::optional<Stroke> Best;
    for (int Key = Map->min_key_code; Key <= Map->max_key_code; ++Key) {
      const int Groups = XkbKeyNumGroups(Map, Key);
      if (Groups == 0) continue;
      const int G = Group % Groups;
      for (int Level = 0; Level < XkbKeyGroupWidth(Map, Key, G); ++Level) {
        if (XkbKeySymEntry(Map, Key, Level, G) != Sym) continue;
        const auto Mask = LevelModifiers(XkbKeyKeyType(Map, Key, G), Level);
        if (!Mask) continue;
        if (!Best || std::popcount(*Mask) < std::popcount(Best->Modifiers)) {
          Best = Stroke{static_cast<KeyCode>(Key), *Mask};
        }
      }
    }
    return Best;
  }

  // The fewest modifiers of the key type that reach its Level (none for the first), leaving out
  // those with Lock; nothing when no such entry of the type reaches it.
  static std::optional<unsigned> LevelModifiers(const XkbKeyTypeRec *KeyType, int Level) {
    if (Level == 0) return 0u;
    std::optional<unsigned> Best;
    for (int I = 0; I < KeyType->map_count; ++I) {
      const XkbKTMapEntryRec &Entry = KeyType->map[I];
      const unsigned Mask = Entry.mods.mask;
      if (!Entry.active || Entry.level != Level || (Mask & LockMask)) continue;
      if (!Best || std::popcount(Mask) < std::popcount(*Best)) Best = Mask;
    }
    return Best;
  }

  void Key(KeyCode Code, bool Press) { X.XTestFakeKeyEvent(FDisplay, Code, Press ? True : False, CurrentTime); }

  // The first key of each modifier in Mask (index 0 Shift ... 7 Mod5), pressed or released.
  void ModifierKeys(const XModifierKeymap &Modifiers, unsigned Mask, bool Press) {
    for (int Index = 0; Index < 8; ++Index) {
      if (!(Mask & (1u << Index))) continue;
      for (int K = 0; K < Modifiers.max_keypermod; ++K) {
        if (const KeyCode Code = Modifiers.modifiermap[Index * Modifiers.max_keypermod + K]) {
          Key(Code, Press);
          break;
        }
      }
    }
  }

  void TypeStrokes(const std::vector<Stroke> &Strokes, const XModifierKeymap &Modifiers) {
    // What the user holds or has locked now, lifted for the text and put back after it.
    char Down[32] = {};
    X.XQueryKeymap(FDisplay, Down);
    std::vector<KeyCode> Held;
    for (int I = 0; I < 8 * Modifiers.max_keypermod; ++I) {
      const KeyCode Code = Modifiers.modifiermap[I];
      if (Code && (Down[Code / 8] & (1 << (Code % 8)))) Held.push_back(Code);
    }
    XkbStateRec State{};
    X.XkbGetState(FDisplay, XkbUseCoreKbd, &State);
    for (const KeyCode Code : Held) Key(Code, false);
    if (State.locked_mods) X.XkbLockModifiers(FDisplay, XkbUseCoreKbd, State.locked_mods, 0);
    if (State.latched_mods) X.XkbLatchModifiers(FDisplay, XkbUseCoreKbd, State.latched_mods, 0);
    for (const Stroke &S : Strokes) {
      ModifierKeys(Modifiers, S.Modifiers, true);
      Key(S.Key, true);
      Key(S.Key, false);
      ModifierKeys(Modifiers, S.Modifiers, false);
    }
    if (State.latched_mods) X.XkbLatchModifiers(FDisplay, XkbUseCoreKbd, State.latched_mods, State.latched_mods);
    if (State.locked_mods) X.XkbLockModifiers(FDisplay, XkbUseCoreKbd, State.locked_mods, State.locked_mods);
    for (const KeyCode Code : Held) Key(Code, true);
  }

  const XLibrary &X;
  Display *const FDisplay;
  const std::string FDisplayName;
};

}  // namespace

std::unique_ptr<Keyboard> OpenXTestKeyboard(const std::string &DisplayName, std::string &Error) {
  LibraryFailure Failure;
  const XLibrary *Library = LoadedLibrary<XLibrary>(Failure);
  if (!Library) {
    Error = Failure.NeededBy("the X display " + DisplayName);
    return nullptr;
  }
  const XLibrary &X = *Library;
  Display *Connection = X.XOpenDisplay(DisplayName.c_str());
  if (!Connection) {
    Error = "cannot open the X display " + DisplayName + " (is the X server running, and may this user use it: XAUTHORITY?)";
    return nullptr;
  }
  int Event, ErrorBase, Major = XkbMajorVersion, Minor = XkbMinorVersion, Opcode;
  const bool HasXkb = X.XkbQueryExtension(Connection, &Opcode, &Event, &ErrorBase, &Major, &Minor);
  if (!HasXkb || !X.XTestQueryExtension(Connection, &Event, &ErrorBase, &Major, &Minor)) {
    X.XCloseDisplay(Connection);
    Error = "the X display " + DisplayName + " has no " + (HasXkb ? "XTEST" : "XKEYBOARD") + " extension to type with";
    return nullptr;
  }
  return std::make_unique<XTestKeyboard>(X, Connection, DisplayName);
}

}  // namespace kxcard
