// Typing through the kernel's uinput device, for Wayland sessions and the console: a virtual
// keyboard of kxcard's own (libevdev, loaded here at run time; its headers give only the
// declarations). The kernel's key codes are positions on the keyboard, which the session's
// layout turns into characters: they are those of a US keyboard.
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "type/dynamic_library.h"
#include "type/keyboard.h"

namespace kxcard {

namespace {

constexpr const char *kDevice = "/dev/uinput";
// How long a new device takes to be opened by the session (udev, then the compositor or the
// console): keys sent before are lost, as a card already lying on a reader at the start would be.
constexpr std::chrono::milliseconds kSettle{300};

// The key of each character of TypedText's alphabet, and whether it needs Shift.
std::optional<std::pair<unsigned, bool>> KeyOf(char C) {
  static constexpr std::array<unsigned, 10> kDigits{KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                                    KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
  static constexpr std::array<unsigned, 6> kLetters{KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F};
  if (C >= '0' && C <= '9') return std::pair{kDigits[C - '0'], false};
  if (C >= 'A' && C <= 'F') return std::pair{kLetters[C - 'A'], true};
  switch (C) {
    case ' ': return std::pair{unsigned{KEY_SPACE}, false};
    case '\n': return std::pair{unsigned{KEY_ENTER}, false};
    case '\t': return std::pair{unsigned{KEY_TAB}, false};
    default: return std::nullopt;
  }
}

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
                 libevdev_uinput *Uinput)
      : FLibrary(std::move(Library)), Ev(Ev), FDevice(Device), FUinput(Uinput),
        FReadyAt(std::chrono::steady_clock::now() + kSettle) {}

  ~UinputKeyboard() override {
    Ev.DestroyUinput(FUinput);
    Ev.Free(FDevice);
  }

  std::string Name() const override { return std::string("a virtual keyboard of ") + kDevice; }

  bool Type(std::string_view Text, std::string &Error) override {
    std::this_thread::sleep_until(FReadyAt);  // on the typist's thread
    for (const char C : Text) {
      if (!KeyOf(C)) {
        Error = std::string("no key for '") + C + "'";
        return false;
      }
    }
    for (const char C : Text) {
      const auto [Code, Shift] = *KeyOf(C);
      const bool Written = (!Shift || Key(KEY_LEFTSHIFT, true)) && Key(Code, true) && Key(Code, false) &&
                           (!Shift || Key(KEY_LEFTSHIFT, false));
      if (!Written) {
        Error = std::string("cannot write to ") + kDevice + ": " + std::strerror(errno);
        return false;
      }
    }
    return true;
  }

 private:
  // One key event and the report that ends it.
  bool Key(unsigned Code, bool Press) {
    return Ev.WriteEvent(FUinput, EV_KEY, Code, Press ? 1 : 0) == 0 && Ev.WriteEvent(FUinput, EV_SYN, SYN_REPORT, 0) == 0;
  }

  std::unique_ptr<DynamicLibrary> FLibrary;  // outlives every call through Ev
  const EvdevFunctions Ev;
  libevdev *const FDevice;
  libevdev_uinput *const FUinput;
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

std::unique_ptr<Keyboard> OpenUinputKeyboard(std::string &Error) {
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
  for (const char C : std::string_view("0123456789ABCDEF \n\t")) Ev.EnableCode(Device, EV_KEY, KeyOf(C)->first, nullptr);
  Ev.EnableCode(Device, EV_KEY, KEY_LEFTSHIFT, nullptr);
  libevdev_uinput *Uinput = nullptr;
  if (const int Failed = Ev.CreateUinput(Device, LIBEVDEV_UINPUT_OPEN_MANAGED, &Uinput); Failed < 0) {
    Ev.Free(Device);
    Error = std::string("cannot open ") + kDevice + ": " + std::strerror(-Failed) +
            (Failed == -EACCES || Failed == -EPERM
                 ? " (it needs read and write access to it: see the optional udev rule of kxcard's package)"
                 : Failed == -ENOENT ? " (the kernel's uinput module is not loaded: modprobe uinput)" : "");
    return nullptr;
  }
  return std::make_unique<UinputKeyboard>(std::move(Library), Ev, Device, Uinput);
}

}  // namespace kxcard
