// kxcard: a command-line host of the KX_Smartcard library. It prints every log line and card
// identifier the library reports, one line each with the local time. See UsageText.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/output.h"
#include "uKX_SmartcardIntf.h"

namespace kxcard {

namespace {

const std::u16string_view kNoContextMessage = u"SCardEstablishContext failed.";

// A BSTR's text: its length is the 32-bit byte count before the first code unit; NULL is empty.
std::u16string_view TextOf(KX_BSTR Text) {
  if (Text == nullptr) return {};
  std::uint32_t Bytes;
  static_assert(sizeof(KX_OLECHAR) == sizeof(char16_t));
  std::memcpy(&Bytes, reinterpret_cast<const char *>(Text) - sizeof Bytes, sizeof Bytes);
  return {reinterpret_cast<const char16_t *>(Text), Bytes / sizeof(char16_t)};
}

LocalTime Now() {
  const auto Moment = std::chrono::system_clock::now();
  const auto Second = std::chrono::floor<std::chrono::seconds>(Moment);
  const std::time_t Seconds = std::chrono::system_clock::to_time_t(Second);
  LocalTime Time;
  std::tm Utc{};
  if (ToLocalAndUtc(Seconds, Time.Local, Utc)) Time.UtcOffsetSeconds = UtcOffsetSeconds(Time.Local, Utc);
  Time.Millisecond = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Moment - Second).count());
  return Time;
}

// What the callbacks share with main; lives on main's stack for the whole run.
class Host {
 public:
  explicit Host(const Options &Opts) : FOpts(Opts) {}

  void Log(std::u16string_view Sender, std::u16string_view Message) {
    if (Message == kNoContextMessage) {
      FNoResourceManager = true;
      End();
    }
    if (!FOpts.Once) Print(LogLine(FOpts.Json, Now(), Sender, Message));
  }

  void CardId(std::u16string_view Id) {
    if (FOpts.Once && Id.empty()) return;
    // --once prints the bare identifier, for uid=$(kxcard --once).
    Print(FOpts.Once && !FOpts.Json ? PlainText(Id) : CardLine(FOpts.Json, Now(), Id));
    if (FOpts.Once) {
      FGotCardId = true;
      End();
    }
  }

  bool Ended() const { return FEnded; }

  int ExitCode(LoopEnd How) const {
    if (FNoResourceManager) return kExitNoResourceManager;
    if (FOutputFailed || How == LoopEnd::Failed) return kExitNothing;
    if (FOpts.Once) return FGotCardId ? kExitOk : kExitNothing;
    return How == LoopEnd::TimedOut && !FPrinted ? kExitNothing : kExitOk;
  }

  bool NoResourceManager() const { return FNoResourceManager; }
  bool OutputFailed() const { return FOutputFailed; }

 private:
  void Print(std::string Line) {
    if (FOutputFailed) return;
    Line += '\n';
    if (std::fwrite(Line.data(), 1, Line.size(), stdout) != Line.size() || std::fflush(stdout) != 0) {
      FOutputFailed = true;
      End();
      return;
    }
    FPrinted = true;
  }

  void End() {
    if (!FEnded) StopMessageLoop();
    FEnded = true;
  }

  const Options &FOpts;
  bool FPrinted = false;
  bool FGotCardId = false;
  bool FNoResourceManager = false;
  bool FOutputFailed = false;
  bool FEnded = false;
};

void KX_REGISTER OnLog(void *Data, KX_BSTR Sender, KX_BSTR Message) {
  static_cast<Host *>(Data)->Log(TextOf(Sender), TextOf(Message));
}

void KX_REGISTER OnCardId(void *Data, KX_BSTR CardId) { static_cast<Host *>(Data)->CardId(TextOf(CardId)); }

int Run(const Options &Opts) {
  PrepareConsole();
  Host TheHost(Opts);
  IKX_Smartcard *Card = nullptr;
  KX_SmartcardIntf(&Card);
  if (Card == nullptr) {
    std::fprintf(stderr, "kxcard: the library made no smartcard object\n");
    return kExitNothing;
  }
  Card->lpVtbl->SetLogCallback(Card, TLogCallback{&OnLog, &TheHost});
  Card->lpVtbl->SetCardIDCallback(Card, TCardIDCallback{&OnCardId, &TheHost});
  Card->lpVtbl->Start(Card);
  const LoopEnd How = TheHost.Ended() ? LoopEnd::Stopped : RunMessageLoop(Opts.Timeout);
  Card->lpVtbl->Free(Card);
  ConsoleDone();
  if (TheHost.NoResourceManager()) {
    std::fprintf(stderr, "kxcard: no PC/SC resource manager was found: %s\n", NoResourceManagerHint());
  } else if (TheHost.OutputFailed()) {
    std::fprintf(stderr, "kxcard: cannot write the output\n");
  } else if (How == LoopEnd::Failed) {
    std::fprintf(stderr, "kxcard: the message loop failed\n");
  }
  return TheHost.ExitCode(How);
}

}  // namespace

}  // namespace kxcard

int main(int argc, char **argv) {
  using namespace kxcard;
  const ParsedArgs Parsed = ParseArgs(std::vector<std::string_view>(argv + 1, argv + argc));
  switch (Parsed.What) {
    case Action::Help:
      std::fputs(UsageText().c_str(), stdout);
      return kExitOk;
    case Action::Version:
      std::puts("kxcard " KXCARD_VERSION);
      return kExitOk;
    case Action::Error:
      std::fprintf(stderr, "kxcard: %s\nTry 'kxcard --help'.\n", Parsed.Error.c_str());
      return kExitUsage;
    case Action::Run:
      break;
  }
  return Run(Parsed.Opts);
}
