// Linux: XTest where an X display is named, else uinput; under Wayland uinput first, since
// XTest there reaches only the X programs of the session (Xwayland).
#include <unistd.h>

#include <cstdlib>

#include "type/keyboard.h"

namespace kxcard {

namespace {

std::string Variable(const char *Name) {
  const char *Value = std::getenv(Name);
  return Value ? Value : "";
}

}  // namespace

std::unique_ptr<Keyboard> OpenKeyboard(const TypeOptions &Type, std::string &Error) {
  if (geteuid() == 0 && !Type.AsRoot) {
    Error = "--type refuses to run as root: it would type into whatever has the focus with root's rights "
            "(run it as the session's user, or give --type-as-root)";
    return nullptr;
  }
  const std::string Display = Variable("DISPLAY");
  const bool Wayland = !Variable("WAYLAND_DISPLAY").empty();
  std::string XError, UinputError;
  if (Wayland || Display.empty()) {
    if (auto Keys = OpenUinputKeyboard(Type, UinputError)) return Keys;
  }
  if (!Display.empty()) {
    if (auto Keys = OpenXTestKeyboard(Display, XError)) return Keys;
  }
  if (!Wayland && !Display.empty()) {
    if (auto Keys = OpenUinputKeyboard(Type, UinputError)) return Keys;
  }
  Error = "--type cannot type: " + (XError.empty() ? "no X display is set (DISPLAY)" : XError) + "; " + UinputError;
  return nullptr;
}

}  // namespace kxcard
