#include "type/xkb_keymap.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/library.h"

namespace kxcard {

namespace {

constexpr xkb_keycode_t kEvdevOffset = 8;  // an XKB key code is the kernel's plus 8

// The functions of libxkbcommon the look-up uses.
#define KX_XKB_FUNCTIONS(X)                                                                                    \
  X(xkb_context_new) X(xkb_context_unref) X(xkb_keymap_new_from_names) X(xkb_keymap_unref)                     \
  X(xkb_keymap_min_keycode) X(xkb_keymap_max_keycode) X(xkb_keymap_num_layouts_for_key)                        \
  X(xkb_keymap_num_levels_for_key) X(xkb_keymap_key_get_syms_by_level) X(xkb_keymap_key_get_mods_for_level)    \
  X(xkb_keymap_mod_get_index) X(xkb_state_new) X(xkb_state_unref) X(xkb_state_update_key)                      \
  X(xkb_state_serialize_mods) X(xkb_state_key_get_one_sym)

struct XkbLibrary {
  static constexpr const char *Sonames[] = {"libxkbcommon.so.0"}, *Name = "libxkbcommon", *Package = "libxkbcommon0";
  KX_LIBRARY_FUNCTIONS(KX_XKB_FUNCTIONS)
};

// One compiled keymap and the questions asked of it.
class Keymap {
 public:
  Keymap(const XkbLibrary &F, xkb_keymap *Map)
      : F(F), FMap(Map), FLock(F.xkb_keymap_mod_get_index(Map, XKB_MOD_NAME_CAPS)) {}
  ~Keymap() { F.xkb_keymap_unref(FMap); }
  Keymap(const Keymap &) = delete;
  Keymap &operator=(const Keymap &) = delete;

  // A key of the first layout that gives Sym, with the fewest modifiers (the lowest key among
  // equals), whose stroke gives Sym when played on a fresh state.
  std::optional<KeyStroke> Find(xkb_keysym_t Sym) const {
    std::optional<KeyStroke> Best;
    int BestCount = 0;
    const xkb_keycode_t Last = F.xkb_keymap_max_keycode(FMap);
    for (xkb_keycode_t Key = std::max(F.xkb_keymap_min_keycode(FMap), kEvdevOffset); Key <= Last; ++Key) {
      if (F.xkb_keymap_num_layouts_for_key(FMap, Key) == 0) continue;
      for (xkb_level_index_t Level = 0; Level < F.xkb_keymap_num_levels_for_key(FMap, Key, 0); ++Level) {
        const xkb_keysym_t *Syms = nullptr;
        if (F.xkb_keymap_key_get_syms_by_level(FMap, Key, 0, Level, &Syms) != 1 || Syms[0] != Sym) continue;
        for (const xkb_mod_mask_t Mask : LevelMasks(Key, Level)) {
          if (Best && std::popcount(Mask) >= BestCount) continue;
          if (auto Stroke = StrokeOf(Key, Mask); Stroke && Gives(*Stroke, Sym)) {
            Best = std::move(Stroke);
            BestCount = std::popcount(Mask);
          }
        }
      }
    }
    return Best;
  }

 private:
  // The modifier masks that reach Level of Key, none with Caps Lock (which the user may have on).
  std::vector<xkb_mod_mask_t> LevelMasks(xkb_keycode_t Key, xkb_level_index_t Level) const {
    if (Level == 0) return {0};
    std::array<xkb_mod_mask_t, 16> Masks{};
    const std::size_t Count = F.xkb_keymap_key_get_mods_for_level(FMap, Key, 0, Level, Masks.data(), Masks.size());
    std::vector<xkb_mod_mask_t> Result;
    for (std::size_t I = 0; I < Count; ++I) {
      if (FLock == XKB_MOD_INVALID || !(Masks[I] & (1u << FLock))) Result.push_back(Masks[I]);
    }
    return Result;
  }

  // Key with modifier keys held whose modifiers together make Mask: the usual modifier keys
  // first (left Shift, AltGr, ...), then any key that sets a modifier while held.
  std::optional<KeyStroke> StrokeOf(xkb_keycode_t Key, xkb_mod_mask_t Mask) const {
    KeyStroke Stroke{{}, Key - kEvdevOffset};
    xkb_mod_mask_t Covered = 0;
    static constexpr std::array<unsigned, 8> kUsual{KEY_LEFTSHIFT, KEY_RIGHTALT, KEY_RIGHTSHIFT, KEY_LEFTCTRL,
                                                    KEY_RIGHTCTRL, KEY_LEFTALT, KEY_LEFTMETA, KEY_RIGHTMETA};
    auto Try = [&](unsigned Code) {
      const xkb_mod_mask_t Held = HeldMods({Code}) & Mask & ~Covered;
      if (Held == 0) return;
      Stroke.Modifiers.push_back(Code);
      Covered |= Held;
    };
    for (const unsigned Code : kUsual) {
      if (Covered != Mask) Try(Code);
    }
    for (xkb_keycode_t Code = kEvdevOffset; Code <= F.xkb_keymap_max_keycode(FMap) && Covered != Mask; ++Code) {
      Try(Code - kEvdevOffset);
    }
    if (Covered != Mask) return std::nullopt;
    return Stroke;
  }

  // The modifiers in effect while the keys Codes are held, from a fresh state.
  xkb_mod_mask_t HeldMods(const std::vector<unsigned> &Codes) const {
    xkb_state *State = F.xkb_state_new(FMap);
    for (const unsigned Code : Codes) F.xkb_state_update_key(State, Code + kEvdevOffset, XKB_KEY_DOWN);
    const xkb_mod_mask_t Mods = F.xkb_state_serialize_mods(State, XKB_STATE_MODS_DEPRESSED);
    F.xkb_state_unref(State);
    return Mods;
  }

  // Whether Stroke, played on a fresh state, gives Sym: a modifier key may set more than the
  // level needs.
  bool Gives(const KeyStroke &Stroke, xkb_keysym_t Sym) const {
    xkb_state *State = F.xkb_state_new(FMap);
    for (const unsigned Code : Stroke.Modifiers) F.xkb_state_update_key(State, Code + kEvdevOffset, XKB_KEY_DOWN);
    const bool Same = F.xkb_state_key_get_one_sym(State, Stroke.Key + kEvdevOffset) == Sym;
    F.xkb_state_unref(State);
    return Same;
  }

  const XkbLibrary &F;
  xkb_keymap *const FMap;
  const xkb_mod_index_t FLock;
};

// Value without the quotes of a shell word ("fr", 'fr'), and without a comment after it.
std::string Unquoted(std::string_view Value) {
  if (Value.size() >= 2 && (Value.front() == '"' || Value.front() == '\'')) {
    const auto End = Value.find(Value.front(), 1);
    return std::string(Value.substr(1, End == std::string_view::npos ? End : End - 1));
  }
  const auto Space = Value.find_first_of(" \t#");
  return std::string(Value.substr(0, Space));
}

std::string Variable(const char *Name) {
  const char *Value = std::getenv(Name);
  return Value ? Value : "";
}

}  // namespace

std::uint32_t KeySymOf(char C) {
  switch (C) {
    case '\n': return XKB_KEY_Return;
    case '\t': return XKB_KEY_Tab;
    default: return static_cast<unsigned char>(C);  // ASCII's printable characters are their own keysyms
  }
}

std::string CharacterName(char C) { return C == '\n' ? "Enter" : C == '\t' ? "Tab" : std::string(1, C); }

std::optional<LayoutNames> LayoutFromDefaultKeyboard(std::string_view Text) {
  LayoutNames Names{.From = "/etc/default/keyboard"};
  const std::array<std::pair<std::string_view, std::string *>, 4> Fields{
      {{"XKBLAYOUT", &Names.Layout}, {"XKBVARIANT", &Names.Variant}, {"XKBMODEL", &Names.Model}, {"XKBOPTIONS", &Names.Options}}};
  std::istringstream Lines{std::string(Text)};
  for (std::string Line; std::getline(Lines, Line);) {
    std::string_view L = Line;
    L.remove_prefix(std::min(L.find_first_not_of(" \t"), L.size()));
    if (L.starts_with("export ")) L.remove_prefix(7);
    const auto Eq = L.find('=');
    if (Eq == std::string_view::npos) continue;
    for (const auto &[Key, Field] : Fields) {
      if (L.substr(0, Eq) == Key) *Field = Unquoted(L.substr(Eq + 1));
    }
  }
  if (Names.Layout.empty()) return std::nullopt;
  return Names;
}

LayoutNames SessionLayout(const TypeOptions &Type) {
  if (!Type.Layout.empty()) return LayoutNames{.Layout = Type.Layout, .Variant = Type.Variant, .From = "--type-layout"};
  if (const std::string Layout = Variable("XKB_DEFAULT_LAYOUT"); !Layout.empty()) {
    return LayoutNames{Variable("XKB_DEFAULT_RULES"), Variable("XKB_DEFAULT_MODEL"), Layout, Variable("XKB_DEFAULT_VARIANT"),
                       Variable("XKB_DEFAULT_OPTIONS"), "XKB_DEFAULT_LAYOUT"};
  }
  std::ifstream File("/etc/default/keyboard");
  if (std::stringstream Text; File && (Text << File.rdbuf())) {
    if (auto Names = LayoutFromDefaultKeyboard(Text.str())) return *Names;
  }
  return LayoutNames{.Layout = "us", .From = "the default"};
}

std::string LayoutName(const LayoutNames &Names) {
  return "the keyboard layout " + Names.Layout + (Names.Variant.empty() ? "" : ":" + Names.Variant) + " (from " +
         Names.From + ")";
}

std::optional<std::map<char, KeyStroke>> LayoutStrokes(const LayoutNames &Names, std::string_view Characters,
                                                      std::string &Error) {
  const std::string Layout = LayoutName(Names);
  LibraryFailure Failure;
  const XkbLibrary *Library = LoadedLibrary<XkbLibrary>(Failure);
  if (!Library) {
    Error = Failure.NeededBy("typing in " + Layout);
    return std::nullopt;
  }
  const XkbLibrary &F = *Library;
  // The environment's names are taken by SessionLayout alone, never mixed into other names.
  const std::unique_ptr<xkb_context, decltype(F.xkb_context_unref)> Context(
      F.xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), F.xkb_context_unref);
  const auto Name = [](const std::string &S) { return S.empty() ? nullptr : S.c_str(); };
  const xkb_rule_names Rules{Name(Names.Rules), Name(Names.Model), Name(Names.Layout), Name(Names.Variant),
                             Name(Names.Options)};
  xkb_keymap *Map = Context ? F.xkb_keymap_new_from_names(Context.get(), &Rules, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
  if (!Map) {
    Error = "cannot compile " + Layout + " from xkeyboard-config's data (Debian: xkb-data)";
    return std::nullopt;
  }
  const Keymap Keys(F, Map);
  std::map<char, KeyStroke> Strokes;
  for (const char C : Characters) {
    auto Stroke = Keys.Find(KeySymOf(C));
    if (!Stroke) {
      Error = Layout + " has no key for '" + CharacterName(C) + "'";
      return std::nullopt;
    }
    Strokes[C] = std::move(*Stroke);
  }
  return Strokes;
}

}  // namespace kxcard
