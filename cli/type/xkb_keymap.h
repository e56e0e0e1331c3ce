// The keys that type each character on the session's keyboard layout, for the uinput keyboard:
// its key codes are positions, which the layout (the compositor's, or the console's keymap)
// turns into characters. The layout is compiled with libxkbcommon, loaded here at run time, from
// xkeyboard-config's data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "type/type_options.h"

namespace kxcard {

// The names a keymap is compiled from (empty: libxkbcommon's default), and where they came from.
struct LayoutNames {
  std::string Rules{}, Model{}, Layout{}, Variant{}, Options{};
  std::string From{};  // "--type-layout", "XKB_DEFAULT_LAYOUT", "/etc/default/keyboard" or "the default"
};

// The layout of /etc/default/keyboard's text (XKBLAYOUT, XKBVARIANT, XKBMODEL, XKBOPTIONS, shell
// assignments, quoted or not); nothing when it names no layout.
std::optional<LayoutNames> LayoutFromDefaultKeyboard(std::string_view Text);

// The layout to type with: --type-layout, else the XKB_DEFAULT_* environment (what libxkbcommon
// and Wayland compositors honour), else /etc/default/keyboard (Debian's console and default
// session layout), else "us".
LayoutNames SessionLayout(const TypeOptions &Type);

// "the keyboard layout de:nodeadkeys (from /etc/default/keyboard)".
std::string LayoutName(const LayoutNames &Names);

// The keysym of a character of TypedText's alphabet ('\n' Return, '\t' Tab), in the numbering
// the X server and libxkbcommon share.
std::uint32_t KeySymOf(char C);

// The character as an error names it: "A", "Enter", "Tab".
std::string CharacterName(char C);

// A key press: the kernel's key codes (linux/input-event-codes.h) of the modifier keys held
// around it, and of the key.
struct KeyStroke {
  std::vector<unsigned> Modifiers;
  unsigned Key = 0;
  bool operator==(const KeyStroke &) const = default;
};

// The stroke of each of Characters (ASCII; '\n' Enter, '\t' Tab) on the first layout of Names: a
// key and the fewest modifiers of a level that gives it, never Caps Lock. Nothing, with Error
// naming the first character the layout cannot give or why it cannot be compiled.
std::optional<std::map<char, KeyStroke>> LayoutStrokes(const LayoutNames &Names, std::string_view Characters,
                                                      std::string &Error);

}  // namespace kxcard
