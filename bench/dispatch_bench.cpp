// The longest stretch the host thread spends inside one dispatch of the shipped library while
// the resource manager is held, and how long after the hold the event it held came. Prints a
// JSON list of {point, held_ms, longest_ms, event_after_ms}.
//
//   kx_bench_dispatch fake             the fake resource manager (LD_LIBRARY_PATH names it),
//                                      frozen at each call of the library's, and a card that
//                                      takes 3 s to answer GET DATA
//   kx_bench_dispatch testbed KXBED    the testbed's pcscd (PCSCLITE_CSOCK_NAME, KXBED_STATE
//                                      set), stopped with SIGSTOP at rest, right after a card
//                                      was placed and right after a restart
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fake/fake_world.h"
#include "tests/support/kxshipped.h"

namespace {

using TClock = std::chrono::steady_clock;
using kx::fake::FakeWorld;
using kx::fake::Hex;

double Ms(TClock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

// The lines of one object, stamped as they come.
struct THost {
  std::vector<std::pair<TClock::time_point, std::u16string>> Lines;
  static void KX_REGISTER OnLog(void *Data, KX_BSTR, KX_BSTR Msg) {
    static_cast<THost *>(Data)->Lines.emplace_back(TClock::now(), kxtest::shipped::BstrText(Msg));
  }
  static void KX_REGISTER OnCardID(void *, KX_BSTR) {}
  // When the line came at or after From, if it did.
  const TClock::time_point *Came(const std::u16string &Line, std::size_t From) const {
    for (std::size_t I = From; I < Lines.size(); ++I)
      if (Lines[I].second == Line) return &Lines[I].first;
    return nullptr;
  }
};

// Runs what is due, every millisecond, without waiting inside the library (POSIX:
// KX_ProcessMessages(0)), and keeps the longest of those dispatches: the host thread's time in
// the library.
struct TPump {
  double Longest = 0;
  void For(double Milliseconds, const std::function<bool()> &Done = {}) {
    const auto End = TClock::now() + std::chrono::duration<double, std::milli>(Milliseconds);
    while (TClock::now() < End && !(Done && Done())) {
      const auto Begin = TClock::now();
      kxtest::shipped::ProcessMessages(0);
      Longest = std::max(Longest, Ms(TClock::now() - Begin));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

struct TPoint {
  const char *Name;
  std::function<void()> Prepare;  // untimed, before the hold
  std::function<void()> Hold;     // makes the resource manager hold the next call
  std::function<bool()> Held;     // it holds now
  std::function<void()> Lead;     // what leads the library into the call
  std::function<void()> Release;
  std::u16string Event;  // the line the hold kept back
};

IKX_Smartcard *Start(THost &Host) {
  IKX_Smartcard *Card = kxtest::shipped::NewSmartcard();
  Card->lpVtbl->SetLogCallback(Card, TLogCallback{&THost::OnLog, &Host});
  Card->lpVtbl->SetCardIDCallback(Card, TCardIDCallback{&THost::OnCardID, &Host});
  Card->lpVtbl->Start(Card);
  return Card;
}

void Measure(const TPoint &Point, double HoldMs, const std::u16string &Ready, std::string &Json) {
  THost Host;
  IKX_Smartcard *Card = Start(Host);
  TPump Pump;
  Pump.For(10000, [&] { return Host.Came(Ready, 0) != nullptr; });
  if (Point.Prepare) Point.Prepare();
  Pump.For(300);
  Pump.Longest = 0;
  const std::size_t From = Host.Lines.size();
  Point.Hold();
  Point.Lead();
  // Released from a thread of its own: a library that calls on the host thread is held there.
  TClock::time_point Released;
  std::atomic<bool> Done{false};
  std::thread Releaser([&] {
    for (int I = 0; I < 5000 && !Point.Held(); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(HoldMs));
    Released = TClock::now();
    Point.Release();
    Done = true;
  });
  Pump.For(HoldMs + 10000, [&] { return Done && (Point.Event.empty() || Host.Came(Point.Event, From) != nullptr); });
  Releaser.join();
  Pump.For(50);
  const TClock::time_point *Came = Point.Event.empty() ? nullptr : Host.Came(Point.Event, From);
  char Row[256];
  std::snprintf(Row, sizeof Row, "%s{\"point\": \"%s\", \"held_ms\": %.0f, \"longest_ms\": %.3f, \"event_after_ms\": %s}",
                Json.empty() ? "" : ", ", Point.Name, HoldMs, Pump.Longest,
                Came ? std::to_string(Ms(*Came - Released)).c_str() : "null");
  Json += Row;
  Card->lpVtbl->Free(Card);
  kxtest::shipped::PumpFor(200);
}

int RunFake() {
  std::string Json;
  const char *const R0 = "Reader 0";
  const char *const R1 = "Reader 1";
  const auto GetData = Hex("FF CA 00 00 00");
  struct TFrozen {
    const char *Name, *Function;
    std::function<void(FakeWorld &)> Prepare, Lead;
    std::u16string Event;
  };
  const std::vector<TFrozen> Points = {
      {"a reader attaching (its context)", "SCardEstablishContext", {}, [&](FakeWorld &W) { W.AddReader(R1); },
       u"New reader found: Reader 1"},
      {"its details read", "SCardGetAttrib", {}, [&](FakeWorld &W) { W.AddReader(R1); }, u"New reader found: Reader 1"},
      {"a card read (connect)", "SCardConnect", {}, [&](FakeWorld &W) { W.InsertCard(R0, Hex("3B 01")); },
       u"Card ID: 0A"},
      {"a card read (GET DATA)", "SCardTransmit", {}, [&](FakeWorld &W) { W.InsertCard(R0, Hex("3B 01")); },
       u"Card ID: 0A"},
      {"a disconnect (card removed)", "SCardDisconnect", [&](FakeWorld &W) { W.InsertCard(R0, Hex("3B 01")); },
       [&](FakeWorld &W) { W.RemoveCard(R0); }, u"Card removed from Reader 0"},
      {"a detach (its context released)", "SCardReleaseContext", {}, [&](FakeWorld &W) { W.RemoveReader(R0); },
       u"Removed SmartCard reader Reader 0"},
      {"the context re-made after a restart", "SCardEstablishContext", {},
       [&](FakeWorld &W) {
         W.StopResourceManager();
         W.StartResourceManager();
       },
       u"New reader found: Reader 0"},
  };
  for (const TFrozen &Each : Points) {
    FakeWorld World;
    World.AddReader(R0);
    World.SetCardAnswer(R0, GetData, Hex("0A 90 00"));
    const TPoint Point{Each.Name,
                       [&] {
                         if (Each.Prepare) Each.Prepare(World);
                       },
                       [&] { World.FreezeAtCall(Each.Function); },
                       [&] { return World.Frozen(); },
                       [&] { Each.Lead(World); },
                       [&] { World.Thaw(); },
                       Each.Event};
    Measure(Point, 1500, u"Card removed from Reader 0", Json);
  }
  {
    FakeWorld World;
    World.AddReader(R0);
    World.SetCardAnswer(R0, GetData, Hex("0A 90 00"));
    const TPoint Slow{"a card 3 s slow to answer GET DATA", {}, [&] { World.SetAnswerDelay(R0, 3000); },
                      [] { return true; },
                      [&] { World.InsertCard(R0, Hex("3B 01")); },
                      [] {},
                      u"Card ID: 0A"};
    Measure(Slow, 3000, u"Card removed from Reader 0", Json);
  }
  std::printf("[%s]\n", Json.c_str());
  return 0;
}

int RunTestbed(const std::string &Kxbed) {
  std::string Json;
  const auto Bed = [&](const std::string &Args) {
    const std::string Command = Kxbed + " " + Args + " >/dev/null 2>&1";
    if (std::system(Command.c_str()) != 0) std::fprintf(stderr, "kx_bench_dispatch: '%s' failed\n", Command.c_str());
  };
  const std::u16string Reader = u"Virtual PCD 00 00";
  const std::vector<TPoint> Points = {
      {"pcscd stopped at rest", {}, [&] { Bed("freeze"); }, [] { return true; }, [] {}, [&] { Bed("thaw"); }, {}},
      {"pcscd stopped right after a card was placed", {}, [] {}, [] { return true; },
       [&] {
         Bed("place 0 --uid-answer '04 A1 6A 81 90 00'");
         Bed("freeze");
       },
       [&] { Bed("thaw"); }, u"Card ID: 04 A1 6A 81"},
      {"pcscd stopped right after a restart", [&] { Bed("remove 0"); }, [] {}, [] { return true; },
       [&] {
         Bed("restart");
         Bed("freeze");
       },
       [&] { Bed("thaw"); }, u"New reader found: " + Reader},
  };
  // At rest nothing is held back: that point has no event.
  for (const TPoint &Point : Points) Measure(Point, 1500, u"New reader found: Virtual PCD 00 01", Json);
  std::printf("[%s]\n", Json.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string Mode = argc > 1 ? argv[1] : "";
  if (Mode == "fake") return RunFake();
  if (Mode == "testbed" && argc > 2) return RunTestbed(argv[2]);
  std::fprintf(stderr, "usage: kx_bench_dispatch fake | testbed KXBED\n");
  return 2;
}
