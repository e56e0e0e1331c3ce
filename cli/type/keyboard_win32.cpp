// Windows: SendInput with Unicode key events, which the focused window receives as characters
// whatever the keyboard layout; Enter and Tab are their virtual keys, which programs handle as
// keys rather than characters. The whole text goes in one call, so no other input comes between.
#include <windows.h>

#include <vector>

#include "type/keyboard.h"

namespace kxcard {

namespace {

INPUT KeyInput(char C, bool Release) {
  INPUT Input{};
  Input.type = INPUT_KEYBOARD;
  if (C == '\n' || C == '\t') {
    Input.ki.wVk = C == '\n' ? VK_RETURN : VK_TAB;
  } else {
    Input.ki.wScan = static_cast<unsigned char>(C);
    Input.ki.dwFlags = KEYEVENTF_UNICODE;
  }
  if (Release) Input.ki.dwFlags |= KEYEVENTF_KEYUP;
  return Input;
}

class SendInputKeyboard final : public Keyboard {
 public:
  std::string Name() const override { return "SendInput"; }

  bool Type(std::string_view Text, std::string &Error) override {
    std::vector<INPUT> Inputs;
    for (const char C : Text) {
      Inputs.push_back(KeyInput(C, false));
      Inputs.push_back(KeyInput(C, true));
    }
    const UINT Sent = SendInput(static_cast<UINT>(Inputs.size()), Inputs.data(), sizeof(INPUT));
    if (Sent == Inputs.size()) return true;
    // Windows refuses input to a program of a higher integrity level (one run as administrator).
    Error = "SendInput sent " + std::to_string(Sent) + " of " + std::to_string(Inputs.size()) +
            " key events (error " + std::to_string(GetLastError()) +
            "; a program run as administrator takes no input from kxcard run without)";
    return false;
  }
};

}  // namespace

std::unique_ptr<Keyboard> OpenKeyboard(const TypeOptions &, std::string &) {
  return std::make_unique<SendInputKeyboard>();
}

}  // namespace kxcard
