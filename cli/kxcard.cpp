// kxcard: a command-line host of the KX_Smartcard library. It prints every log line and card
// identifier the library reports, one line each with the local time. See UsageText.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "console.h"
#include "line_writer.h"
#include "options.h"
#include "output.h"
#include "reader_cards.h"
#include "station/station.h"
#include "type/keyboard.h"
#include "type/typist.h"
#include "type/wedge.h"
#include "uKX_SmartcardIntf.h"
#include "web/event_stream.h"
#include "web/serve_policy.h"
#include "web/server.h"

namespace kxcard {

namespace {

const std::u16string_view kNoContextMessage = u"SCardEstablishContext failed.";

// Whether the library has the resource manager's library loaded: its failure line then means
// that the service is not there yet, which the library waits for; otherwise nothing will come.
bool ResourceManagerLoaded() {
#if defined(_WIN32)
  return GetModuleHandleW(L"winscard.dll") != nullptr;
#else
  void *Library = dlopen("libpcsclite.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (Library) dlclose(Library);
  return Library != nullptr;
#endif
}
// Events a web client may fall behind by before it is dropped.
constexpr std::size_t kMaxQueuedEvents = 256;
// Output that may wait for a standard output that takes nothing, about a thousand lines.
constexpr std::size_t kMaxWaitingOutput = 256 * 1024;
// How long the end waits for the output to take what waits.
constexpr std::chrono::seconds kOutputGrace{2};

// A BSTR's text: its length is the 32-bit byte count before the first code unit; NULL is empty.
std::u16string_view TextOf(KX_BSTR Text) {
  if (Text == nullptr) return {};
  std::uint32_t Bytes;
  static_assert(sizeof(KX_OLECHAR) == sizeof(char16_t));
  std::memcpy(&Bytes, reinterpret_cast<const char *>(Text) - sizeof Bytes, sizeof Bytes);
  return {reinterpret_cast<const char16_t *>(Text), Bytes / sizeof(char16_t)};
}

LibraryEvent EventOf(const KX_Event &Record) {
  LibraryEvent Event;
  Event.Kind = Record.Kind;
  Event.Reader = TextOf(Record.Reader);
  Event.CardId = TextOf(Record.CardID);
  if (Record.ATR != nullptr) Event.Atr = HexText(Record.ATR, Record.ATRLength);
  // The read's outcome came in one step, its fields together: a library whose record is shorter
  // tells nothing of it (KX_READ_NONE).
  if (Record.Size >= offsetof(KX_Event, Retrying) + sizeof Record.Retrying) {
    Event.Read = Record.Read;
    Event.Result = Record.Result;
    Event.Sw12 = Record.SW12;
    Event.Retrying = Record.Retrying != 0;
  }
  return Event;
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

std::u16string DroppedMessage(std::uint64_t Count) {
  const std::string Text = std::to_string(Count) + " output line(s) dropped: the output did not take them in time";
  return std::u16string(Text.begin(), Text.end());
}

// kxcard's standard output, written off the host thread. A failed output ends the run.
class Output {
 public:
  explicit Output(bool Json)
      : FWriter([this](const std::string &Text) { return FStdout.Write(Text); },
                [Json](std::uint64_t Count) { return LogLine(Json, Now(), u"kxcard", DroppedMessage(Count)); },
                kMaxWaitingOutput, [this](LineWriter::Outcome How) { Fail(How); }, [this] { FStdout.Stop(); }) {}

  // Host thread, never waiting: false when the line was dropped or the output failed.
  bool Print(std::string Line) { return FWriter.Add(std::move(Line)); }
  // At the end: false when lines were left unwritten.
  bool Finish() { return FWriter.Finish(kOutputGrace); }
  // After Finish: its thread is still in a write that only the process's end ends.
  bool Stuck() const { return FWriter.Stuck(); }

  bool Failed() const { return FFailed; }
  bool BrokenPipe() const { return FBrokenPipe; }

 private:
  // The writer's thread.
  void Fail(LineWriter::Outcome How) {
    FBrokenPipe = How == LineWriter::Outcome::BrokenPipe;
    FFailed = true;
    RequestStop();
  }

  StandardOutput FStdout;
  std::atomic<bool> FFailed = false;
  std::atomic<bool> FBrokenPipe = false;
  LineWriter FWriter;  // last: its thread uses the rest
};

// What the callbacks share with main; lives on main's stack for the whole run. Card events come
// from the library's event records, which name the reader. With --serve it hands every event to
// the web server's stream, as the JSON object --json prints, and keeps its state of the readers;
// with --mqtt it hands every card event and that state to the station; with --type it has each
// card ID just read typed.
class Host {
 public:
  Host(const Options &Opts, Output &Out, EventStream *Stream, Station *Mqtt, Typist *Keys)
      : FOpts(Opts), FOut(Out), FStream(Stream), FStation(Mqtt), FTypist(Keys) {}

  void Log(std::u16string_view Sender, std::u16string_view Message) {
    if (Message == kNoContextMessage) {
      if (!ResourceManagerLoaded()) {
        FNoResourceManager = true;
        End();
      } else if (!std::exchange(FToldWaiting, true)) {
        std::fprintf(stderr, "kxcard: waiting for the PC/SC service: %s\n", NoResourceManagerHint());
      }
    }
    const LocalTime Time = Now();
    if (FStream) FStream->PublishLog(LogLine(true, Time, Sender, Message));
    if (!FOpts.Once && !FOpts.Quiet) Print(LogLine(FOpts.Json, Time, Sender, Message));
  }

  void Event(const KX_Event &Record) {
    const LocalTime Time = Now();
    const LibraryEvent Event = EventOf(Record);
    const ReaderCards::Change Change = FCards.Apply(Time, Event);
    if (FStream) {
      const std::string State = FCards.StateJson();
      if (Change.Card) FStream->Publish("card", CardLine(true, *Change.Card), State);
      if (Change.Error) FStream->Publish("card_error", CardErrorLine(true, *Change.Error), State);
      if (Change.Attached) FStream->Publish("reader", ReaderObject(Time, Event.Reader, *Change.Attached).Text(), State);
      if (!Change.Card && !Change.Error && !Change.Attached) FStream->SetState(State);
    }
    if (FStation) {
      if (Change.Attached && *Change.Attached) FStation->ReaderFound(Event.Reader);
      if (Change.Card) FStation->PublishCard(CardObject(*Change.Card));
      if (Change.Error) FStation->PublishCard(CardErrorObject(*Change.Error));
      FStation->PublishReaders(FCards.StateJson());
    }
    if (FTypist && Record.Kind == KX_EVENT_CARD_ID && Change.Card) TypeCard(*Change.Card);
    if (Change.Card) Card(*Change.Card);
    if (Change.Error) CardWithoutUid(*Change.Error);
  }

  bool Ended() const { return FEnded; }

  int ExitCode(LoopEnd How) const {
    if (FNoResourceManager) return kExitNoResourceManager;
    if (FOut.Failed() || How == LoopEnd::Failed) return kExitNothing;
    if (FOpts.Once) return FGotCardId ? kExitOk : kExitNothing;
    return How == LoopEnd::TimedOut && !FPrinted ? kExitNothing : kExitOk;
  }

  bool NoResourceManager() const { return FNoResourceManager; }

 private:
  void Print(std::string Line) {
    if (FOut.Print(std::move(Line))) FPrinted = true;
  }

  void End() {
    if (!FEnded) StopMessageLoop();
    FEnded = true;
  }

  // --once keeps waiting for a UID, and says once why nothing comes while it does.
  void CardWithoutUid(const CardError &Error) {
    if (FOpts.Quiet) return;
    if (!FOpts.Once) {
      Print(CardErrorLine(FOpts.Json, Error));
    } else if (!FToldCardWithoutUid) {
      FToldCardWithoutUid = true;
      std::fprintf(stderr, "kxcard: a card without UID lies on %s; waiting for a card with one\n",
                   PlainText(Error.Reader).c_str());
    }
  }

  void Card(const CardEvent &Event) {
    if (FOpts.Once && !Event.Present) return;
    // --once prints the bare identifier, for uid=$(kxcard --once).
    if (!FOpts.Quiet) Print(FOpts.Once && !FOpts.Json ? PlainText(Event.CardId) : CardLine(FOpts.Json, Event));
    if (FOpts.Once) {
      FGotCardId = true;
      End();
    }
  }

  // Only here, for the ID the library has just read: never for anything replayed or stored.
  void TypeCard(const CardEvent &Event) {
    if (!FGate.Allow(Event.Reader, TypeGate::Clock::now())) {
      std::fprintf(stderr, "kxcard: not typed: a second card ID on %s within %lld ms\n", PlainText(Event.Reader).c_str(),
                   static_cast<long long>(TypeGate::kTypeGap.count()));
      return;
    }
    std::string Error;
    if (auto Text = TypedText(*FOpts.Type, Event.CardId, Error)) {
      FTypist->Type(std::move(*Text));
    } else {
      std::fprintf(stderr, "kxcard: not typed: %s\n", Error.c_str());
    }
  }

  const Options &FOpts;
  Output &FOut;
  EventStream *const FStream;
  Station *const FStation;
  Typist *const FTypist;
  TypeGate FGate;
  ReaderCards FCards;
  bool FPrinted = false;
  bool FGotCardId = false;
  bool FToldCardWithoutUid = false;
  bool FNoResourceManager = false;
  bool FToldWaiting = false;
  bool FEnded = false;
};

void KX_REGISTER OnLog(void *Data, KX_BSTR Sender, KX_BSTR Message) {
  static_cast<Host *>(Data)->Log(TextOf(Sender), TextOf(Message));
}

void KX_REGISTER OnEvent(void *Data, const KX_Event *Record) { static_cast<Host *>(Data)->Event(*Record); }

// The web server of --serve, announced on stderr; nothing when it cannot listen (said there).
bool StartServing(const ServeOptions &Opts, std::unique_ptr<EventStream> &Stream, std::unique_ptr<Server> &Web) {
  Stream = std::make_unique<EventStream>(Opts.MaxClients, kMaxQueuedEvents, ReaderCards().StateJson());
  std::string Error;
  Web = Server::Start(Opts, *Stream, Error);
  if (!Web) {
    std::fprintf(stderr, "kxcard: %s\n", Error.c_str());
    return false;
  }
  if (!IsLoopback(Opts.Address)) {
    std::fprintf(stderr, "kxcard: warning: serving on %s, not the loopback: any machine that can reach it can read "
                 "the card identifiers\n", Opts.Address.c_str());
  }
  std::fprintf(stderr, "kxcard: serving card identifiers at %s\n", Web->Url().c_str());
  return true;
}

int Run(const Options &Opts) {
  PrepareConsole();
  Output Out(Opts.Json);  // ends last: it writes the last lines
  std::unique_ptr<Station> Mqtt;  // ends after the smartcard object, so it stores every card event
  if (Opts.Mqtt) {
    std::string Error;
    Mqtt = Station::Start(*Opts.Mqtt, KXCARD_VERSION, Error);
    if (!Mqtt) {
      std::fprintf(stderr, "kxcard: %s\n", Error.c_str());
      return kExitStation;
    }
  }
  std::unique_ptr<EventStream> Stream;
  std::unique_ptr<Server> Web;  // ends before the stream it serves
  if (Opts.Serve && !StartServing(*Opts.Serve, Stream, Web)) return kExitNothing;
  std::unique_ptr<Typist> Typing;  // ends after the smartcard object, so it types every card ID queued
  if (Opts.Type) {
    std::string Error;
    auto Keys = OpenKeyboard(*Opts.Type, Error);
    if (!Keys) {
      std::fprintf(stderr, "kxcard: %s\n", Error.c_str());
      return kExitKeyboard;
    }
    std::fprintf(stderr, "kxcard: typing card IDs through %s\n", Keys->Name().c_str());
    Typing = std::make_unique<Typist>(std::move(Keys));
  }
  Host TheHost(Opts, Out, Stream.get(), Mqtt.get(), Typing.get());
  IKX_Smartcard *Card = nullptr;
  KX_SmartcardIntf(&Card);
  if (Card == nullptr) {
    std::fprintf(stderr, "kxcard: the library made no smartcard object\n");
    return kExitNothing;
  }
  Card->lpVtbl->SetLogCallback(Card, TLogCallback{&OnLog, &TheHost});
  if (KX_SetEventCallback(Card, &OnEvent, &TheHost) != 0) {
    std::fprintf(stderr, "kxcard: the library refused the event callback\n");
    Card->lpVtbl->Free(Card);
    return kExitNothing;
  }
  Card->lpVtbl->Start(Card);
  const LoopEnd How = TheHost.Ended() ? LoopEnd::Stopped : RunMessageLoop(Opts.Timeout);
  Web.reset();  // first: from here on a browser's new connection is refused, and it retries
  Card->lpVtbl->Free(Card);
  ConsoleDone();
  const bool AllWritten = Out.Finish();
  if (Out.BrokenPipe()) {
    // Quietly, as tools in a pipeline end when its reader has gone.
    EndAsBrokenPipe();
    return kExitNothing;
  }
  if (TheHost.NoResourceManager()) {
    std::fprintf(stderr, "kxcard: no PC/SC resource manager was found: %s\n", NoResourceManagerHint());
  } else if (Out.Failed()) {
    std::fprintf(stderr, "kxcard: cannot write the output\n");
  } else if (!AllWritten) {
    std::fprintf(stderr, "kxcard: the output took nothing for %lld s at the end: its last lines are lost\n",
                 static_cast<long long>(kOutputGrace.count()));
  } else if (How == LoopEnd::Failed) {
    std::fprintf(stderr, "kxcard: the message loop failed\n");
  }
  const int Code = TheHost.ExitCode(How);
  if (Out.Stuck()) {
    // Windows: the write to a pipe nobody reads cannot be stopped, so the process ends with the
    // writer in it, once the rest has ended as at a return.
    Typing.reset();
    Stream.reset();
    Mqtt.reset();
    std::fflush(stderr);
    EndProcessNow(Code);
  }
  return Code;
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
