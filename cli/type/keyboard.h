// The keyboard the wedge types on: the platform's way of sending key presses to whatever has the
// keyboard focus. On Linux keyboard_posix.cpp picks the X server's XTest (keyboard_x11.cpp) or
// the kernel's uinput device (keyboard_uinput.cpp); on Windows keyboard_win32.cpp sends input.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "type/type_options.h"

namespace kxcard {

class Keyboard {
 public:
  virtual ~Keyboard() = default;

  // Types Text (of TypedText's alphabet) whole; false, with Error set, when it could not.
  virtual bool Type(std::string_view Text, std::string &Error) = 0;

  // What it types through, for kxcard's start line: "XTest on the X display :0".
  virtual std::string Name() const = 0;
};

// The keyboard of this session; nothing, with Error naming the device and the permission it
// needs, when none can be used or (Linux) kxcard runs as root without Type.AsRoot.
std::unique_ptr<Keyboard> OpenKeyboard(const TypeOptions &Type, std::string &Error);

#ifndef _WIN32
// Linux's two, from which OpenKeyboard picks. Both load their library only when called.
std::unique_ptr<Keyboard> OpenXTestKeyboard(const std::string &Display, std::string &Error);
std::unique_ptr<Keyboard> OpenUinputKeyboard(const TypeOptions &Type, std::string &Error);
#endif

}  // namespace kxcard
