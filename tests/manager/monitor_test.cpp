// The monitor thread at work: its loop on its own, the manager following the readers through
// it, destruction while it runs or waits, and a service that goes away and comes back. The
// test thread is the host thread; it runs the hand-overs by pumping its messages and stands in
// for the smartcard object's timer by delivering the queued events as it pumps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <functional>
#include <new>
#include <climits>
#include <string>
#include <vector>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <thread>

#include "kxtest.h"
#include "manager_support.h"

namespace kx {
namespace {

using fake::FakeWorld;
using fake::Hex;
using kxtest::TEventLog;
using testing::ElementsAre;
using testing::IsEmpty;
using Access = TPCSCTestAccess;

constexpr int LONG_WAIT_MS = 5000;  // for what a daemon-free fake does within a few poll periods

// The function through which the monitor's wait first reaches the resource manager, and the
// listings the manager makes of its own for a change of the reader set: Windows' wait does not
// list the readers, pcsc-lite's does, and the reconciliation takes that listing.
#if defined(_WIN32)
constexpr const char *STATUS_QUERY = "SCardGetStatusChange";
constexpr std::size_t MANAGER_LISTINGS_PER_CHANGE = 1;
constexpr bool MONITOR_LISTS = false;
#else
constexpr const char *STATUS_QUERY = "SCardListReaders";
constexpr std::size_t MANAGER_LISTINGS_PER_CHANGE = 0;
constexpr bool MONITOR_LISTS = true;
#endif

double MillisecondsOf(const std::function<void()> &Action) {
  const auto Start = std::chrono::steady_clock::now();
  Action();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
}

// --- The loop on its own ----------------------------------------------------------------------

// A monitor thread with handlers of the test's own.
class TLoneMonitor {
 public:
  explicit TLoneMonitor(std::function<void(TLoneMonitor &)> OnListChanged)
      : FOnListChanged(std::move(OnListChanged)) {
    Raw->Initialize();
    auto *Thread = new TReaderListThread(Raw);
    Control.emplace(Thread->Control());
    Waker = Thread->Waker();
    Thread->SetOnReaderListChanged(TOnReaderListChanged::Bind<&TLoneMonitor::ListChanged>(this));
    Thread->SetOnCardsChanged(TOnCardsChanged::Bind<&TLoneMonitor::CardsChanged>(this));
    Thread->SetOnError(TOnMonitorError::Bind<&TLoneMonitor::Error>(this));
    Thread->Start();  // from here on it frees itself
  }
  ~TLoneMonitor() {
    Control->Terminate();
    const auto Waking = TReaderListThread::StopWaiting(Waker, *Control);
    Control->WaitFor(1000);
    if (Waking) {
      Waking->Terminate();
      Waking->WaitFor(100);
    }
    Waker.reset();
  }

  std::shared_ptr<TPCSCRaw> Raw = std::make_shared<TPCSCRaw>();
  std::optional<platform::TThreadControl> Control;
  std::shared_ptr<const TReaderListThread::TWaker> Waker;
  // Counted on the monitor thread, which runs the handlers.
  std::atomic<int> ListChanges{0};
  std::atomic<int> CardChanges{0};
  std::vector<std::string> Errors() const {
    const std::lock_guard Lock(FMutex);
    return FErrors;
  }

 private:
  bool ListChanged(TReaderNames &, bool) {
    ++ListChanges;
    FOnListChanged(*this);
    return false;
  }
  bool CardsChanged(const TReaderStates &) {
    ++CardChanges;
    return false;
  }
  void Error(const std::u16string &Text) {
    const std::lock_guard Lock(FMutex);
    FErrors.push_back(kxtest::Narrow(Text));
  }
  mutable std::mutex FMutex;
  std::vector<std::string> FErrors;
  std::function<void(TLoneMonitor &)> FOnListChanged;
};

struct TLoopEnd {
  const char *Name;
  std::function<void(FakeWorld &)> Script;
  std::function<void(TLoneMonitor &)> OnListChanged;
  int ListChanges;
};

class LoopEndTest : public testing::TestWithParam<TLoopEnd> {
 protected:
  FakeWorld World;
};

// However the loop ends, it ends without a card hand-over, releases the monitor's context, and
// lets nothing escape the thread body.
TEST_P(LoopEndTest, EndsAtOnceAndReleasesItsContext) {
  World.AddReader("Reader A");
  GetParam().Script(World);
  kxtest::TErrorReportCapture Reports;
  TLoneMonitor Monitor(GetParam().OnListChanged);
  EXPECT_TRUE(kxtest::PumpUntil([&] { return Monitor.Control->Finished(); }, LONG_WAIT_MS));
  EXPECT_EQ(Monitor.ListChanges, GetParam().ListChanges);
  EXPECT_EQ(Monitor.CardChanges, 0);
  EXPECT_EQ(World.OpenContexts(), 0);
  EXPECT_EQ(Reports.Text(), "");
}

INSTANTIATE_TEST_SUITE_P(Ends, LoopEndTest,
                         testing::Values(TLoopEnd{"StopDuringReaderListHandOver", [](FakeWorld &) {},
                                                  [](TLoneMonitor &Monitor) { Monitor.Control->Terminate(); }, 1}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Only a stop ends the loop: after any fault the monitor keeps polling, and a run of failing
// periods is reported once, with the error's text.
struct TFault {
  const char *Name;
  std::function<void(FakeWorld &)> Script;
  std::function<void(TLoneMonitor &)> OnListChanged;
  std::vector<std::string> Errors;
};

class FaultTest : public testing::TestWithParam<TFault> {
 protected:
  FakeWorld World;
};

TEST_P(FaultTest, MonitoringGoesOn) {
  World.AddReader("Reader A");
  GetParam().Script(World);
  TLoneMonitor Monitor(GetParam().OnListChanged);
  EXPECT_TRUE(kxtest::PumpUntil(
      [&] { return Monitor.ListChanges >= 1 && Monitor.Errors().size() >= GetParam().Errors.size(); }, LONG_WAIT_MS));
  // Still watching: a reader attached now is seen.
  const int Changes = Monitor.ListChanges;
  World.AddReader("Reader B");
  EXPECT_TRUE(kxtest::PumpUntil([&] { return Monitor.ListChanges > Changes; }, LONG_WAIT_MS));
  EXPECT_FALSE(Monitor.Control->Finished());
  EXPECT_EQ(Monitor.Errors(), GetParam().Errors);
}

const auto NoFault = [](FakeWorld &) {};
const auto NoHandler = [](TLoneMonitor &) {};

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    testing::Values(
        TFault{"HandlerRaisesOnce", NoFault,
               [](TLoneMonitor &Monitor) {
                 if (Monitor.ListChanges == 1) throw std::bad_alloc();
               },
               {"Reader monitoring error: std::bad_alloc"}},
        TFault{"HandlerAlwaysRaises", NoFault, [](TLoneMonitor &) { throw std::runtime_error("handler failed"); },
               {"Reader monitoring error: handler failed"}},
        TFault{"QueryCancelledUnasked",
               [](FakeWorld &World) { World.FailCalls(STATUS_QUERY, SCARD_E_CANCELLED, 5); }, NoHandler, {}},
        TFault{"ListSizeOf2GiB", [](FakeWorld &World) { World.SetListReadersLengths(INT32_MAX, 0); }, NoHandler,
               {}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The binding stays loaded for a monitor that outlives the binding's owner, and goes with it
// (and with the thread that ends its wait, which ends as soon as the monitor has).
TEST(LoneMonitor, KeepsTheBindingUntilItEnds) {
  FakeWorld World;
  auto Monitor = std::make_unique<TLoneMonitor>([](TLoneMonitor &) {});
  std::weak_ptr<TPCSCRaw> Binding = Monitor->Raw;
  Monitor->Raw.reset();
  EXPECT_TRUE(kxtest::PumpUntil([&] { return Monitor->ListChanges > 0; }, LONG_WAIT_MS));
  EXPECT_FALSE(Binding.expired());
  Monitor.reset();
  EXPECT_TRUE(kxtest::PumpUntil([&] { return Binding.expired(); }, LONG_WAIT_MS));
}

// --- The manager with its monitor ---------------------------------------------------------

class MonitorTest : public testing::Test {
 protected:
  void Start() {
    Manager = std::make_unique<TPCSC>();
    Log = std::make_unique<TEventLog>(*Manager);
    Manager->Start();
  }
  // Pumps the host thread, delivering queued events as the timer would, until Done holds.
  bool RunUntil(const std::function<bool()> &Done, int MaxMs = LONG_WAIT_MS) {
    return kxtest::PumpUntil(
        [&] {
          Access::DeliverAll(*Manager);
          return Done();
        },
        MaxMs);
  }
  bool RunUntilLogged(const std::string &Line) {
    return RunUntil([&] { return Log->Has(Line); });
  }
  // Lets the monitor post its next hand-over, which nobody runs while the test does not pump.
  static void LetMonitorPost() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

  FakeWorld World;
  std::unique_ptr<TPCSC> Manager;
  std::unique_ptr<TEventLog> Log;
};

// Readers attached before the start are found in the resource manager's order, later ones as
// they come and go, and a card placed on a known reader is reported with its ATR.
TEST_F(MonitorTest, FollowsReadersAndCards) {
  World.AddReader("Reader A");
  World.AddReader("Reader B");
  Start();
  ASSERT_TRUE(RunUntil([&] { return Log->ReaderLines().size() >= 2; }));
  EXPECT_THAT(Log->ReaderLines(), ElementsAre("found Reader A", "found Reader B"));

  World.AddReader("Reader C");
  EXPECT_TRUE(RunUntilLogged("found Reader C"));
  World.RemoveReader("Reader A");
  EXPECT_TRUE(RunUntilLogged("removed Reader A (gone)"));
  World.InsertCard("Reader B", Hex("3B 8F 80 01"));
  EXPECT_TRUE(RunUntilLogged("inserted Reader B [3B 8F 80 01]"));
}

// The reader list is read once for each change of the reader set, the monitor's reads on its
// own context aside: a reader attached, a reader detached.
TEST_F(MonitorTest, OneListingPerChangeOfTheReaderSet) {
  World.AddReader("Reader A");
  Start();
  ASSERT_TRUE(RunUntilLogged("found Reader A"));
  const auto ManagerListings = [&] {
    std::size_t Count = 0;
    for (const auto &Call : kxtest::CallsOn(World, Access::Context(*Manager)))
      Count += Call.Function == "SCardListReaders";
    return Count;
  };
  World.ClearCalls();
  World.AddReader("Reader B");
  ASSERT_TRUE(RunUntilLogged("found Reader B"));
  EXPECT_EQ(ManagerListings(), MANAGER_LISTINGS_PER_CHANGE);
  World.ClearCalls();
  World.RemoveReader("Reader A");
  ASSERT_TRUE(RunUntilLogged("removed Reader A (gone)"));
  EXPECT_EQ(ManagerListings(), MANAGER_LISTINGS_PER_CHANGE);
}

// A reader found has its card told by the monitor's next wait, with no status query of its own,
// and before its found event is delivered.
TEST_F(MonitorTest, FoundReadersCardComesFromTheNextWait) {
  World.AddReader("Reader A");
  World.InsertCard("Reader A", Hex("3B 01"));
  Start();
  ASSERT_TRUE(RunUntilLogged("inserted Reader A [3B 01]"));
  EXPECT_THAT(Log->Lines, ElementsAre("state Reader A", "found Reader A", "inserted Reader A [3B 01]"));
  std::set<std::uint64_t> Queried;
  for (const auto &Call : World.Calls("SCardGetStatusChange")) Queried.insert(Call.Handle);
  EXPECT_EQ(Queried.size(), 1u);  // the monitor's context alone
}

// A reader attached after the monitor's look and before the reconciliation it handed over, and
// detached before its next look: the reconciliation found it, so the next look sees it gone.
TEST_F(MonitorTest, ReaderGoneBeforeTheNextLookIsReportedRemoved) {
  Start();
  LetMonitorPost();  // its first look saw no reader; the reconciliation waits for the pump
  World.AddReader("Reader A");
  ASSERT_TRUE(RunUntilLogged("found Reader A"));
  World.RemoveReader("Reader A");
  EXPECT_TRUE(RunUntilLogged("removed Reader A (gone)"));
}

// The host thread is inside the destruction, so the hand-over the monitor waits for can never
// run: it is dropped, the destruction does not wait it out, and no host-facing slot is called.
TEST_F(MonitorTest, FreeWhileMonitorWaitsForHandOver) {
  World.AddReader("Reader A");
  Start();
  const platform::TThreadControl Monitor = Access::Monitor(*Manager);
  LetMonitorPost();
  Manager.reset();
  // Ended within the destruction's wait: a hand-over waited for would have held it past its bound.
  EXPECT_TRUE(Monitor.Finished());
  // A hand-over left behind would run now.
  EXPECT_TRUE(kxtest::PumpUntilQuiet(3 * static_cast<int>(fake::FAKE_PERIODS.Tick)));
  EXPECT_THAT(Log->Lines, IsEmpty());
  EXPECT_TRUE(kxtest::PumpUntil([&] { return Monitor.Finished(); }, LONG_WAIT_MS));
  EXPECT_EQ(World.OpenContexts(), 0);
}

// The stop request ends the monitor's wait.
TEST_F(MonitorTest, FreeWhileRunningTakesAboutOnePollPeriod) {
  World.AddReader("Reader A");
  double Slowest = 0;
  for (int Round = 0; Round < 5; ++Round) {
    Start();
    ASSERT_TRUE(RunUntilLogged("found Reader A"));
    kxtest::PumpFor(50 * Round);  // meet the monitor at different points of its period
    const platform::TThreadControl Monitor = Access::Monitor(*Manager);
    Slowest = std::max(Slowest, MillisecondsOf([&] { Manager.reset(); }));
    EXPECT_TRUE(Monitor.Finished());
    EXPECT_EQ(World.OpenContexts(), 0);
    Log.reset();
  }
  std::printf("destruction while running, slowest of 5: %.1f ms\n", Slowest);
  EXPECT_LT(Slowest, 500);
}

// Without SCardCancel only its timeout ends the monitor's wait: bounded, it still ends within
// the destruction, which lets go of the binding with it.
TEST(MonitorWithoutCancel, EndsWithinTheDestruction) {
  FakeWorld World(fake::FAKE_WITHOUT_CANCEL);
  World.AddReader("Reader A");
  auto Manager = std::make_unique<TPCSC>(fake::FAKE_WITHOUT_CANCEL);
  TEventLog Log(*Manager);
  Manager->Start();
  ASSERT_TRUE(kxtest::PumpUntil(
      [&] {
        Access::DeliverAll(*Manager);
        return Log.Has("found Reader A");
      },
      LONG_WAIT_MS));
  kxtest::PumpFor(300);  // the monitor is in its wait
  const platform::TThreadControl Monitor = Access::Monitor(*Manager);
  EXPECT_LT(MillisecondsOf([&] { Manager.reset(); }), 500);
  EXPECT_TRUE(Monitor.Finished());
  EXPECT_EQ(World.OpenContexts(), 0);
}

// --- Free while a frozen service holds the monitor outside its wait ---------------------------

// A call of the monitor other than its wait, and what leads the monitor into it.
struct THeldCall {
  const char *Name;
  const char *Function;
  std::function<void(FakeWorld &)> Lead;
};

void PrintTo(const THeldCall &Held, std::ostream *Out) { *Out << Held.Name; }

std::vector<THeldCall> HeldCalls() {
  std::vector<THeldCall> Calls{
      // Its context lost with a restart of the service, the monitor asks for a new one.
      {"NewContext", "SCardEstablishContext",
       [](FakeWorld &World) {
         World.StopResourceManager();
         World.StartResourceManager();
       }}};
  // Its listing before each wait, where it lists.
  if (MONITOR_LISTS) Calls.push_back({"Listing", "SCardListReaders", [](FakeWorld &) {}});
  return Calls;
}

class HeldMonitorTest : public MonitorTest, public testing::WithParamInterface<THeldCall> {};

// The stop's wake of a monitor held outside its wait is answered at once (pcsc-lite answers
// SCardCancel without the daemon then), so only its bound ended it. Free still returns within
// its own bound, and from its return on nothing of the library calls the resource manager but
// the monitor finishing the call it was held in and releasing the contexts at its end: no wake
// after Free, and no wait of the monitor's, which nothing would end.
TEST_P(HeldMonitorTest, NothingCallsTheServiceAfterFreeButTheMonitorsEnd) {
  World.AddReader("Reader A");
  Start();
  ASSERT_TRUE(RunUntilLogged("found Reader A"));
  const TPcscHandle ManagerContext = Access::Context(*Manager);
  const platform::TThreadControl Monitor = Access::Monitor(*Manager);
  World.FreezeAtCall(GetParam().Function);
  GetParam().Lead(World);
  ASSERT_TRUE(RunUntil([&] { return World.Frozen(); }));

  const double FreeMs = MillisecondsOf([&] { Manager.reset(); });
  const std::size_t CallsAtFree = World.Calls().size();
  EXPECT_LT(FreeMs, fake::FAKE_PERIODS.StopWait + fake::FAKE_PERIODS.WakeEndWait + 1000);
  World.Thaw();
  ASSERT_TRUE(kxtest::PumpUntil([&] { return Monitor.Finished() && World.OpenContexts() == 0; }, LONG_WAIT_MS))
      << World.LogText();

  std::vector<std::string> Others;
  const auto Calls = World.Calls();
  for (std::size_t I = CallsAtFree; I < Calls.size(); ++I) {
    const fake::FakeCall &Call = Calls[I];
    const bool Released = Call.Function == "SCardReleaseContext";
    const bool LeftoverCancelled = Call.Function == "SCardCancel" && Call.Handle == ManagerContext;
    if (!Released && !LeftoverCancelled) Others.push_back(Call.Text());
  }
  EXPECT_THAT(Others, ElementsAre(testing::StartsWith(std::string(GetParam().Function) + "(")));
}

INSTANTIATE_TEST_SUITE_P(Held, HeldMonitorTest, testing::ValuesIn(HeldCalls()),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// --- A service that goes away -----------------------------------------------------------------

// Gone for several poll periods: the readers are reported removed, the monitor keeps trying (on
// Windows: waits for its started event) without piling up contexts, and once the service is back
// everything is found anew.
TEST_F(MonitorTest, ServiceGoneForAWhile) {
  World.AddReader("Reader A");
  World.AddReader("Reader B");
  Start();
  ASSERT_TRUE(RunUntil([&] { return Log->ReaderLines().size() >= 2; }));
  const int Open = World.OpenContexts();  // manager, monitor, two readers

  World.StopResourceManager();
  ASSERT_TRUE(RunUntil([&] { return Log->ReaderLines().size() >= 4; }));
  EXPECT_THAT(Log->ReaderLines(), ElementsAre("found Reader A", "found Reader B", "removed Reader B (gone)",
                                              "removed Reader A (gone)"));
  const int OpenWhileGone = World.OpenContexts();
#if defined(_WIN32)
  // Windows: the monitor waits on the service's started event.
  EXPECT_TRUE(RunUntil([&] { return World.CallCount("SCardAccessStartedEvent") >= 1; }));
#else
  const int Attempts = World.CallCount("SCardEstablishContext");
  EXPECT_TRUE(RunUntil([&] { return World.CallCount("SCardEstablishContext") >= Attempts + 5; }));
#endif
  EXPECT_EQ(World.OpenContexts(), OpenWhileGone);

  World.StartResourceManager();
  ASSERT_TRUE(RunUntil([&] { return Log->ReaderLines().size() >= 6; }));
  EXPECT_THAT(Log->ReaderLines(), ElementsAre("found Reader A", "found Reader B", "removed Reader B (gone)",
                                              "removed Reader A (gone)", "found Reader A", "found Reader B"));
  World.InsertCard("Reader B", Hex("3B 01"));
  EXPECT_TRUE(RunUntilLogged("inserted Reader B [3B 01]"));
  EXPECT_EQ(World.OpenContexts(), Open);
  EXPECT_EQ(World.LiveContexts(), Open);
}

// Gone and back between two polls: the old contexts still fail, which is how the monitor
// notices, whichever result the resource manager gives for a lost context.
class ServiceBounceTest : public MonitorTest, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(ServiceBounceTest, ReadersFoundAnew) {
  World.AddReader("Reader A");
  World.SetLostContextResult(GetParam());
  Start();
  ASSERT_TRUE(RunUntilLogged("found Reader A"));
  const int Open = World.OpenContexts();

  LetMonitorPost();
  World.StopResourceManager();
  World.StartResourceManager();
  ASSERT_TRUE(RunUntil([&] { return Log->ReaderLines().size() >= 3; }));
  // The reader may be back before its removal is delivered.
  std::vector<std::string> Lines = Log->ReaderLines();
  for (std::string &Line : Lines) Line = Line.substr(0, Line.find(" (gone)"));
  EXPECT_THAT(Lines, ElementsAre("found Reader A", "removed Reader A", "found Reader A"));
  World.InsertCard("Reader A", Hex("3B 02"));
  EXPECT_TRUE(RunUntilLogged("inserted Reader A [3B 02]"));
  EXPECT_EQ(World.OpenContexts(), Open);
  EXPECT_EQ(World.LiveContexts(), Open);
}

INSTANTIATE_TEST_SUITE_P(LostResults, ServiceBounceTest,
                         testing::Values(SCARD_E_SERVICE_STOPPED, SCARD_E_NO_SERVICE, SCARD_E_INVALID_HANDLE,
                                         ERROR_INVALID_HANDLE, ERROR_BROKEN_PIPE));

}  // namespace
}  // namespace kx
