// kx_example_cpp: a complete KX_Smartcard host in C++.
//
// A small owner class keeps the smartcard object and turns its two callbacks into
// std::function handlers; the thread's message loop runs the library's messages: on Linux a
// GLib main loop that watches KX_MessageFd, on Windows the thread's window-message loop.
// Prints every log line and card identifier and ends after COUNT identifiers (default 1).
//
//   CMake:  find_package(KX_Smartcard REQUIRED)
//           target_link_libraries(kx_example_cpp PRIVATE KX_Smartcard::KX_Smartcard)
//           (and on Linux GLib: pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0))
//   Usage:  kx_example_cpp [COUNT]
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "uKX_SmartcardIntf.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <glib-unix.h>
#include <glib.h>
#endif

namespace {

// A BSTR's length in code units: the 32-bit byte count before the first one; NULL is empty.
std::size_t Length(KX_BSTR Text) {
  std::uint32_t Bytes = 0;
  if (Text) std::memcpy(&Bytes, reinterpret_cast<const char *>(Text) - sizeof Bytes, sizeof Bytes);
  return Bytes / sizeof(KX_OLECHAR);
}

#ifdef _WIN32

// A copy of a BSTR in UTF-8.
std::string Utf8(KX_BSTR Text) {
  const int Count = static_cast<int>(Length(Text));
  if (Count == 0) return {};
  std::string Out(WideCharToMultiByte(CP_UTF8, 0, Text, Count, nullptr, 0, nullptr, nullptr), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Text, Count, Out.data(), static_cast<int>(Out.size()), nullptr, nullptr);
  return Out;
}

// The library's timer and hand-overs are window messages of this thread.
class MessageLoop {
 public:
  void Run() {
    MSG Msg;
    while (GetMessageW(&Msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&Msg);
      DispatchMessageW(&Msg);
    }
  }
  void Quit() { PostQuitMessage(0); }
};

#else

// A copy of a BSTR in UTF-8.
std::string Utf8(KX_BSTR Text) {
  const auto Count = static_cast<glong>(Length(Text));
  if (Count == 0) return {};
  gchar *Converted = g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(Text), Count, nullptr, nullptr, nullptr);
  std::string Out = Converted ? Converted : "?";
  g_free(Converted);
  return Out;
}

// KX_MessageFd polls readable while this thread has timer ticks or hand-overs due; GLib
// watches it and KX_ProcessMessages runs them. Make it on the thread that uses the library.
class MessageLoop {
 public:
  MessageLoop() : FLoop(g_main_loop_new(nullptr, FALSE)), FWatch(g_unix_fd_add(KX_MessageFd(), G_IO_IN, Dispatch, this)) {}
  ~MessageLoop() {
    g_source_remove(FWatch);
    g_main_loop_unref(FLoop);
  }
  MessageLoop(const MessageLoop &) = delete;
  MessageLoop &operator=(const MessageLoop &) = delete;

  void Run() { g_main_loop_run(FLoop); }
  void Quit() { g_main_loop_quit(FLoop); }

 private:
  static gboolean Dispatch(gint, GIOCondition, gpointer Self) {
    if (KX_ProcessMessages(0) < 0) static_cast<MessageLoop *>(Self)->Quit();
    return G_SOURCE_CONTINUE;
  }

  GMainLoop *FLoop;
  guint FWatch;
};

#endif

// Owns one smartcard object. The handlers run on the thread that made it, inside its message
// loop; an empty card identifier means that a card was taken away.
class Smartcard {
 public:
  using LogHandler = std::function<void(const std::string &Sender, const std::string &Message)>;
  using CardHandler = std::function<void(const std::string &CardId)>;

  Smartcard(LogHandler OnLog, CardHandler OnCard) : FOnLog(std::move(OnLog)), FOnCard(std::move(OnCard)) {
    KX_SmartcardIntf(&FCard);  // FCard must hold NULL (or a valid interface) before the call
    if (!FCard) throw std::runtime_error("KX_SmartcardIntf made no smartcard object");
    FCard->lpVtbl->SetLogCallback(FCard, TLogCallback{&Smartcard::Log, this});
    FCard->lpVtbl->SetCardIDCallback(FCard, TCardIDCallback{&Smartcard::CardId, this});
  }
  // Free ends every callback; the pointer is dead afterwards, Release included.
  ~Smartcard() { FCard->lpVtbl->Free(FCard); }
  // The library holds `this` as the callbacks' data, so the object stays where it is.
  Smartcard(const Smartcard &) = delete;
  Smartcard &operator=(const Smartcard &) = delete;

  // Logs at once whether the resource manager was reached; events follow from the loop.
  void Start() { FCard->lpVtbl->Start(FCard); }

 private:
  // No exception may travel into the library: it was built by another compiler, perhaps.
  template <typename F>
  static void Guarded(F &&Handler) noexcept {
    try {
      Handler();
    } catch (const std::exception &E) {
      std::cerr << "kx_example_cpp: " << E.what() << '\n';
    }
  }
  static void KX_REGISTER Log(void *Self, KX_BSTR Sender, KX_BSTR Message) {
    Guarded([&] { static_cast<Smartcard *>(Self)->FOnLog(Utf8(Sender), Utf8(Message)); });
  }
  static void KX_REGISTER CardId(void *Self, KX_BSTR Id) {
    Guarded([&] { static_cast<Smartcard *>(Self)->FOnCard(Utf8(Id)); });
  }

  IKX_Smartcard *FCard = nullptr;
  LogHandler FOnLog;
  CardHandler FOnCard;
};

}  // namespace

int main(int argc, char **argv) {
  const int Wanted = argc > 1 ? std::atoi(argv[1]) : 1;
  if (Wanted < 1) {
    std::cerr << "usage: kx_example_cpp [COUNT]\n";
    return 2;
  }
  MessageLoop Loop;  // before the object, so that it outlives it
  int Seen = 0;
  bool NoResourceManager = false;
  Smartcard Card(
      [&](const std::string &Sender, const std::string &Message) {
        std::cout << Sender << ": " << Message << std::endl;
        if (Message == "SCardEstablishContext failed.") NoResourceManager = true;  // we end; it would wait
      },
      [&](const std::string &Id) {
        if (Id.empty()) {
          std::cout << "card removed" << std::endl;
          return;
        }
        std::cout << "card: " << Id << std::endl;
        if (++Seen == Wanted) Loop.Quit();
      });
  Card.Start();
  if (NoResourceManager) return 1;
  Loop.Run();
  return 0;
}
