// Typing through the kernel's uinput device, for Wayland sessions and the console: a virtual
// keyboard of kxcard's own (libevdev, loaded here at run time; its headers give only the
// declarations). The kernel's key codes are positions on the keyboard, which the session's
// layout turns into characters: each character is typed with the keys that give it on that
// layout (xkb_keymap.h).
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "common/library.h"
#include "type/keyboard.h"
#include "type/wedge.h"
#include "type/xkb_keymap.h"

namespace kxcard {

namespace {

constexpr const char *kDevice = "/dev/uinput";
// How long a new device takes to be opened by the session (udev, then the compositor or the
// console): keys sent before are lost, as a card already lying on a reader at the start would be.
constexpr std::chrono::milliseconds kSettle{300};

#define KX_EVDEV_FUNCTIONS(X)                                                                           \
  X(libevdev_new) X(libevdev_free) X(libevdev_set_name) X(libevdev_enable_event_type)                      \
  X(libevdev_enable_event_code) X(libevdev_uinput_create_from_device) X(libevdev_uinput_destroy)           \
  X(libevdev_uinput_write_event)

struct EvdevLibrary {
  static constexpr const char *Sonames[] = {"libevdev.so.2"}, *Name = "libevdev", *Package = "libevdev2";
  KX_LIBRARY_FUNCTIONS(KX_EVDEV_FUNCTIONS)
};

class UinputKeyboard final : public Keyboard {
 public:
  UinputKeyboard(const EvdevLibrary &Ev, libevdev *Device, libevdev_uinput *Uinput, std::map<char, KeyStroke> Strokes,
                 std::string Layout)
      : Ev(Ev), FDevice(Device), FUinput(Uinput), FStrokes(std::move(Strokes)), FLayout(std::move(Layout)),
        FReadyAt(std::chrono::steady_clock::now() + kSettle) {}

  ~UinputKeyboard() override {
    Ev.libevdev_uinput_destroy(FUinput);
    Ev.libevdev_free(FDevice);
  }

  std::string Name() const override { return std::string("a virtual keyboard of ") + kDevice + " in " + FLayout; }

  bool Type(std::string_view Text, std::string &Error) override {
    std::this_thread::sleep_until(FReadyAt);  // on the typist's thread
    for (const char C : Text) {
      if (!FStrokes.contains(C)) {
        Error = FLayout + " has no key for '" + CharacterName(C) + "'";
        return false;
      }
    }
    for (const char C : Text) {
      if (!Press(FStrokes.at(C))) {
        Error = std::string("cannot write to ") + kDevice + ": " + std::strerror(errno);
        return false;
      }
    }
    return true;
  }

 private:
  // The stroke's modifier keys held around its key.
  bool Press(const KeyStroke &Stroke) {
    bool Written = true;
    for (const unsigned Modifier : Stroke.Modifiers) Written = Written && Key(Modifier, true);
    Written = Written && Key(Stroke.Key, true) && Key(Stroke.Key, false);
    for (auto M = Stroke.Modifiers.rbegin(); M != Stroke.Modifiers.rend(); ++M) Written = Key(*M, false) && Written;
    return Written;
  }

  // One key event and the report that ends it.
  bool Key(unsigned Code, bool Press) {
    return Ev.libevdev_uinput_write_event(FUinput, EV_KEY, Code, Press ? 1 : 0) == 0 &&
           Ev.libevdev_uinput_write_event(FUinput, EV_SYN, SYN_REPORT, 0) == 0;
  }

  const EvdevLibrary &Ev;
  libevdev *const FDevice;
  libevdev_uinput *const FUinput;
  const std::map<char, KeyStroke> FStrokes;  // every character the options may type
  const std::string FLayout;                 // "the keyboard layout fr (from /etc/default/keyboard)"
  const std::chrono::steady_clock::time_point FReadyAt;
};

}  // namespace

std::unique_ptr<Keyboard> OpenUinputKeyboard(const TypeOptions &Type, std::string &Error) {
  const LayoutNames Names = SessionLayout(Type);
  auto Strokes = LayoutStrokes(Names, TypedAlphabet(Type), Error);
  if (!Strokes) {
    Error += " (--type-layout names another)";
    return nullptr;
  }
  LibraryFailure Failure;
  const EvdevLibrary *Library = LoadedLibrary<EvdevLibrary>(Failure);
  if (!Library) {
    Error = Failure.NeededBy(kDevice);
    return nullptr;
  }
  const EvdevLibrary &Ev = *Library;
  libevdev *Device = Ev.libevdev_new();
  if (!Device) {
    Error = "libevdev made no device";
    return nullptr;
  }
  Ev.libevdev_set_name(Device, "kxcard keyboard");
  Ev.libevdev_enable_event_type(Device, EV_KEY);
  for (const auto &[C, Stroke] : *Strokes) {
    Ev.libevdev_enable_event_code(Device, EV_KEY, Stroke.Key, nullptr);
    for (const unsigned Modifier : Stroke.Modifiers) Ev.libevdev_enable_event_code(Device, EV_KEY, Modifier, nullptr);
  }
  libevdev_uinput *Uinput = nullptr;
  if (const int Failed = Ev.libevdev_uinput_create_from_device(Device, LIBEVDEV_UINPUT_OPEN_MANAGED, &Uinput);
      Failed < 0) {
    Ev.libevdev_free(Device);
    Error = std::string("cannot open ") + kDevice + ": " + std::strerror(-Failed) +
            (Failed == -EACCES || Failed == -EPERM
                 ? " (it needs read and write access to it: see the optional udev rule of kxcard's package)"
                 : Failed == -ENOENT ? " (the kernel's uinput module is not loaded: modprobe uinput)" : "");
    return nullptr;
  }
  return std::make_unique<UinputKeyboard>(Ev, Device, Uinput, std::move(*Strokes), LayoutName(Names));
}

}  // namespace kxcard
