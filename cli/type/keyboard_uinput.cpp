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

#include "type/dynamic_library.h"
#include "type/keyboard.h"
#include "type/wedge.h"
#include "type/xkb_keymap.h"

namespace kxcard {

namespace {

constexpr const char *kDevice = "/dev/uinput";
// How long a new device takes to be opened by the session (udev, then the compositor or the
// console): keys sent before are lost, as a card already lying on a reader at the start would be.
constexpr std::chrono::milliseconds kSettle{300};

struct EvdevFunctions {
  decltype(&::libevdev_new) New;
  decltype(&::libevdev_free) Free;
  decltype(&::libevdev_set_name) SetName;
  decltype(&::libevdev_enable_event_type) EnableType;
  decltype(&::libevdev_enable_event_code) EnableCode;
  decltype(&::libevdev_uinput_create_from_device) CreateUinput;
  decltype(&::libevdev_uinput_destroy) DestroyUinput;
  decltype(&::libevdev_uinput_write_event) WriteEvent;
};

class UinputKeyboard final : public Keyboard {
 public:
  UinputKeyboard(std::unique_ptr<DynamicLibrary> Library, const EvdevFunctions &Ev, libevdev *Device,
                 libevdev_uinput *Uinput, std::map<char, KeyStroke> Strokes, std::string Layout)
      : FLibrary(std::move(Library)), Ev(Ev), FDevice(Device), FUinput(Uinput), FStrokes(std::move(Strokes)),
        FLayout(std::move(Layout)), FReadyAt(std::chrono::steady_clock::now() + kSettle) {}

  ~UinputKeyboard() override {
    Ev.DestroyUinput(FUinput);
    Ev.Free(FDevice);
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
    return Ev.WriteEvent(FUinput, EV_KEY, Code, Press ? 1 : 0) == 0 && Ev.WriteEvent(FUinput, EV_SYN, SYN_REPORT, 0) == 0;
  }

  std::unique_ptr<DynamicLibrary> FLibrary;  // outlives every call through Ev
  const EvdevFunctions Ev;
  libevdev *const FDevice;
  libevdev_uinput *const FUinput;
  const std::map<char, KeyStroke> FStrokes;  // every character the options may type
  const std::string FLayout;                 // "the keyboard layout fr (from /etc/default/keyboard)"
  const std::chrono::steady_clock::time_point FReadyAt;
};

bool Load(DynamicLibrary &Library, EvdevFunctions &Ev, std::string &Error) {
  return Library.Get(Ev.New, "libevdev_new", Error) && Library.Get(Ev.Free, "libevdev_free", Error) &&
         Library.Get(Ev.SetName, "libevdev_set_name", Error) &&
         Library.Get(Ev.EnableType, "libevdev_enable_event_type", Error) &&
         Library.Get(Ev.EnableCode, "libevdev_enable_event_code", Error) &&
         Library.Get(Ev.CreateUinput, "libevdev_uinput_create_from_device", Error) &&
         Library.Get(Ev.DestroyUinput, "libevdev_uinput_destroy", Error) &&
         Library.Get(Ev.WriteEvent, "libevdev_uinput_write_event", Error);
}

}  // namespace

std::unique_ptr<Keyboard> OpenUinputKeyboard(const TypeOptions &Type, std::string &Error) {
  const LayoutNames Names = SessionLayout(Type);
  auto Strokes = LayoutStrokes(Names, TypedAlphabet(Type), Error);
  if (!Strokes) {
    Error += " (--type-layout names another)";
    return nullptr;
  }
  std::string Why;
  auto Library = std::make_unique<DynamicLibrary>("libevdev.so.2", Why);
  EvdevFunctions Ev{};
  if (!*Library || !Load(*Library, Ev, Why)) {
    Error = std::string(kDevice) + " needs libevdev (Debian: libevdev2): " + Why;
    return nullptr;
  }
  libevdev *Device = Ev.New();
  if (!Device) {
    Error = "libevdev made no device";
    return nullptr;
  }
  Ev.SetName(Device, "kxcard keyboard");
  Ev.EnableType(Device, EV_KEY);
  for (const auto &[C, Stroke] : *Strokes) {
    Ev.EnableCode(Device, EV_KEY, Stroke.Key, nullptr);
    for (const unsigned Modifier : Stroke.Modifiers) Ev.EnableCode(Device, EV_KEY, Modifier, nullptr);
  }
  libevdev_uinput *Uinput = nullptr;
  if (const int Failed = Ev.CreateUinput(Device, LIBEVDEV_UINPUT_OPEN_MANAGED, &Uinput); Failed < 0) {
    Ev.Free(Device);
    Error = std::string("cannot open ") + kDevice + ": " + std::strerror(-Failed) +
            (Failed == -EACCES || Failed == -EPERM
                 ? " (it needs read and write access to it: see the optional udev rule of kxcard's package)"
                 : Failed == -ENOENT ? " (the kernel's uinput module is not loaded: modprobe uinput)" : "");
    return nullptr;
  }
  return std::make_unique<UinputKeyboard>(std::move(Library), Ev, Device, Uinput, std::move(*Strokes), LayoutName(Names));
}

}  // namespace kxcard
