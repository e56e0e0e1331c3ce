// The host thread's message loop: timer ticks and hand-overs run only inside that thread's
// dispatch.
#include "platform/messageloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kxtest.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <time.h>
#endif

namespace kx::platform {
namespace {

using namespace std::chrono_literals;

// Counts the ticks of one timer and the threads they ran on.
struct TTickCounter {
  std::atomic<int> Ticks{0};
  std::thread::id LastThread;
  bool RaiseFirst = false;

  void Tick(TObject *) {
    LastThread = std::this_thread::get_id();
    if (++Ticks == 1 && RaiseFirst) throw std::runtime_error("tick handler failed");
  }
  void Attach(TTimer &Timer, std::uint32_t Interval = 100) {
    Timer.OnTimer = TNotifyEvent::Bind<&TTickCounter::Tick>(this);
    Timer.SetInterval(Interval);
    Timer.SetEnabled(true);
  }
};

// Pumps until a timer of its own has ticked Ticks times at Interval: the loop has surely run
// that long, and any other timer of the thread due meanwhile has ticked.
void PumpForWitnessTicks(int Ticks, std::uint32_t Interval = 20) {
  TTimer Witness;
  TTickCounter Counter;
  Counter.Attach(Witness, Interval);
  ASSERT_TRUE(kxtest::PumpUntil([&] { return Counter.Ticks >= Ticks; }, 10000));
}

TEST(TimerTest, TicksOnlyWhileItsThreadDispatches) {
  TTimer Timer;
  TTickCounter Counter;
  Counter.Attach(Timer);
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(Counter.Ticks, 0) << "no dispatch, no tick";
  // Three periods came due while the thread was busy: one tick, as with WM_TIMER.
  kxtest::PumpMessages(0);
  EXPECT_EQ(Counter.Ticks, 1);
  EXPECT_EQ(Counter.LastThread, std::this_thread::get_id());
#ifdef _WIN32
  MSG Msg;
  while (Counter.Ticks < 3 && GetMessageW(&Msg, nullptr, 0, 0) > 0) DispatchMessageW(&Msg);
#else
  while (Counter.Ticks < 3 && ProcessMessages(-1) >= 0) {
  }
#endif
  EXPECT_EQ(Counter.Ticks, 3);
}

TEST(TimerTest, NeverTicksWhileDisabledOrWithoutInterval) {
  TTimer Timer;
  TTickCounter Counter;
  Counter.Attach(Timer, 20);
  Timer.SetEnabled(false);
  TTimer NoInterval;
  TTickCounter NoIntervalCounter;
  NoIntervalCounter.Attach(NoInterval, 0);
  PumpForWitnessTicks(5);
  EXPECT_EQ(Counter.Ticks, 0);
  EXPECT_EQ(NoIntervalCounter.Ticks, 0);
  // Enabled again it ticks, and destroying a running timer stops it.
  Timer.SetEnabled(true);
  EXPECT_TRUE(kxtest::PumpUntil([&] { return Counter.Ticks > 0; }, 5000));
}

TEST(TimerTest, TicksOnlyOnTheThreadThatMadeIt) {
  std::atomic<bool> Stop{false};
  TTickCounter Counter;
  std::thread Other([&] {
    TTimer Timer;
    Counter.Attach(Timer, 20);
    while (!Stop) kxtest::PumpMessages(10);
  });
  const std::thread::id OtherId = Other.get_id();
  kxtest::PumpUntil([&] { return Counter.Ticks >= 3; }, 5000);
  Stop = true;
  Other.join();
  EXPECT_GE(Counter.Ticks, 3);
  EXPECT_EQ(Counter.LastThread, OtherId);
}

TEST(TimerTest, HandlerErrorIsReportedAndTheNextTickComes) {
  kxtest::TErrorReportCapture Report;
  TTimer Timer;
  TTickCounter Counter;
  Counter.RaiseFirst = true;
  Counter.Attach(Timer, 20);
  EXPECT_TRUE(kxtest::PumpUntil([&] { return Counter.Ticks >= 2; }, 5000));
  EXPECT_NE(Report.Text().find("tick handler failed"), std::string::npos) << Report.Text();
}

TEST(TimerTest, HandlerMayFreeItsOwnTimer) {
  // As a host that frees the library's object from a callback inside a tick.
  struct TSelfFreeing {
    std::unique_ptr<TTimer> Timer = std::make_unique<TTimer>();
    int Ticks = 0;
    void Tick(TObject *) {
      ++Ticks;
      Timer.reset();
    }
  } Owner;
  Owner.Timer->OnTimer = TNotifyEvent::Bind<&TSelfFreeing::Tick>(&Owner);
  Owner.Timer->SetInterval(20);
  Owner.Timer->SetEnabled(true);
  EXPECT_TRUE(kxtest::PumpUntil([&] { return Owner.Ticks > 0; }, 5000));
  PumpForWitnessTicks(3);
  EXPECT_EQ(Owner.Ticks, 1);
  // The thread's loop is whole afterwards.
  TTimer Next;
  TTickCounter Counter;
  Counter.Attach(Next, 20);
  EXPECT_TRUE(kxtest::PumpUntil([&] { return Counter.Ticks > 0; }, 5000));
}

TEST(TimerTest, RequestedTickComesAtOnceUnlessTheLastIsRecent) {
  // A long interval, so that "at once" and "an interval later" cannot be mistaken for each other.
  TTimer Timer;
  TTickCounter Counter;
  Timer.OnTimer = TNotifyEvent::Bind<&TTickCounter::Tick>(&Counter);
  Timer.SetInterval(60000);
  Timer.Request();
  EXPECT_TRUE(Timer.Enabled());
  EXPECT_TRUE(kxtest::PumpUntil([&] { return Counter.Ticks == 1; }, 10000)) << "no tick ran before: due at once";
  // Requested right after a tick, the next waits for the interval.
  Timer.SetEnabled(false);
  Timer.Request();
  PumpForWitnessTicks(5);
  EXPECT_EQ(Counter.Ticks, 1);
  Timer.SetEnabled(false);
  // Once the last tick is an interval ago, a request ticks at once again.
  Timer.SetInterval(100);
  kxtest::PumpFor(150);
  Timer.Request();
  EXPECT_TRUE(kxtest::PumpUntil([&] { return Counter.Ticks == 2; }, 10000));
}

// A worker thread that hands calls over to the test's thread.
struct TCalls {
  std::vector<int> Order;  // host thread only
  std::thread::id HostThread = std::this_thread::get_id();
  bool AllOnHost = true;

  void Record(int Value) {
    AllOnHost = AllOnHost && std::this_thread::get_id() == HostThread;
    Order.push_back(Value);
  }
};

template <int Value>
struct TRecord {
  static void Call(void *Data) { static_cast<TCalls *>(Data)->Record(Value); }
  static TThreadMethod Method(TCalls &Calls) { return TThreadMethod{&Call, &Calls}; }
};

TEST(HandOverTest, CallRunsOnTheHostThreadWhileTheWorkerWaits) {
  TCalls Calls;
  THandOver HandOver;
  std::atomic<bool> Returned{false};
  bool RunResult = false;
  std::thread Worker([&] {
    RunResult = HandOver.Run(TRecord<1>::Method(Calls));
    Returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(Returned) << "the call has not run: the host thread did not dispatch";
  EXPECT_TRUE(Calls.Order.empty());
  EXPECT_TRUE(kxtest::PumpUntil([&] { return !Calls.Order.empty(); }, 5000));
  Worker.join();
  EXPECT_TRUE(RunResult);
  EXPECT_TRUE(Calls.AllOnHost);
}

TEST(HandOverTest, PendingCallsRunOneAtATimeInPostOrder) {
  TCalls Calls;
  THandOver HandOver;
  std::vector<std::thread> Workers;
  std::atomic<int> Posting{0};
  // The first call dispatches messages itself: the calls behind it must wait until it is done.
  struct TNested {
    TCalls *Calls;
    std::atomic<int> *Posting;
    static void Call(void *Data) {
      auto *Self = static_cast<TNested *>(Data);
      Self->Calls->Record(0);
      kxtest::PumpFor(100);
      Self->Calls->Record(10);
    }
  } Nested{&Calls, &Posting};
  auto Post = [&](TThreadMethod Method) {
    Workers.emplace_back([&HandOver, &Posting, Method] {
      ++Posting;
      HandOver.Run(Method);
    });
    const int Expected = static_cast<int>(Workers.size());
    while (Posting < Expected) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // generous: the post follows at once
  };
  Post(TThreadMethod{&TNested::Call, &Nested});
  Post(TRecord<1>::Method(Calls));
  Post(TRecord<2>::Method(Calls));
  EXPECT_TRUE(kxtest::PumpUntil([&] { return Calls.Order.size() == 4; }, 5000));
  for (auto &Worker : Workers) Worker.join();
  EXPECT_EQ(Calls.Order, (std::vector<int>{0, 10, 1, 2}));
  EXPECT_TRUE(Calls.AllOnHost);
}

TEST(HandOverTest, ErrorOfTheCallIsRaisedInTheWaitingThread) {
  kxtest::TErrorReportCapture Report;
  THandOver HandOver;
  std::string Caught;
  std::atomic<bool> Done{false};
  std::thread Worker([&] {
    try {
      HandOver.Run(TThreadMethod{[](void *) { throw std::runtime_error("call failed"); }, nullptr});
    } catch (const std::runtime_error &E) {
      Caught = E.what();
    }
    Done = true;
  });
  EXPECT_TRUE(kxtest::PumpUntil([&] { return Done.load(); }, 5000));
  Worker.join();
  EXPECT_EQ(Caught, "call failed");
  EXPECT_EQ(Report.Text(), "") << "the host thread's dispatch does not report it";
}

TEST(HandOverTest, CancelWakesThePendingWaiterAndRefusesLaterPosts) {
  TCalls Calls;
  auto Owner = std::make_unique<THandOver>();
  std::atomic<int> Results{-1};
  std::atomic<bool> Posting{false};
  std::thread Worker([&, HandOver = *Owner] {
    Posting = true;
    const bool First = HandOver.Run(TRecord<1>::Method(Calls));
    const bool Later = HandOver.Run(TRecord<2>::Method(Calls));
    Results = (First ? 1 : 0) + (Later ? 2 : 0);
  });
  while (!Posting) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  // The owner is torn down with the call still pending; the worker keeps its copy.
  Owner->Cancel();
  Owner.reset();
  Worker.join();
  EXPECT_EQ(Results, 0) << "neither call ran";
  kxtest::PumpFor(50);
  EXPECT_TRUE(Calls.Order.empty());
}

TEST(HandOverTest, RunOnTheHostThreadRunsAtOnceUntilCancelled) {
  TCalls Calls;
  THandOver HandOver;
  EXPECT_TRUE(HandOver.Run(TRecord<1>::Method(Calls)));
  HandOver.Cancel();
  EXPECT_TRUE(HandOver.Cancelled());
  EXPECT_FALSE(HandOver.Run(TRecord<2>::Method(Calls)));
  EXPECT_EQ(Calls.Order, std::vector<int>{1});
}

TEST(HandOverTest, TargetDroppedByAWorkerWithoutCancel) {
  // The last copy goes with the worker; the host thread's loop must stay sound and usable.
  {
    std::atomic<bool> Release{false};
    auto HandOver = std::make_unique<THandOver>();
    std::thread Worker([Copy = *HandOver, &Release] {
      while (!Release) std::this_thread::yield();
    });
    HandOver.reset();
    Release = true;
    Worker.join();
  }
  kxtest::PumpFor(20);
  TCalls Calls;
  THandOver Next;
  std::thread Worker([&] { Next.Run(TRecord<3>::Method(Calls)); });
  EXPECT_TRUE(kxtest::PumpUntil([&] { return !Calls.Order.empty(); }, 5000));
  Worker.join();
}

#ifdef _WIN32
// The library's message-only windows of the calling thread, found by the window class the
// library registers for that thread. A walk through every message-only window would end early
// whenever the window it had reached went away, as other programs' windows do at any time.
int ThreadWindows() {
  const std::wstring Class = L"KX_Smartcard.HostWindow." + std::to_wstring(GetCurrentThreadId());
  int Count = 0;
  for (HWND Window = nullptr; (Window = FindWindowExW(HWND_MESSAGE, Window, Class.c_str(), nullptr));) ++Count;
  return Count;
}

TEST(MessageWindowTest, LivesWhileATimerOrTargetOfItsThreadDoes) {
  ASSERT_EQ(ThreadWindows(), 0);
  auto Timer = std::make_unique<TTimer>();
  auto HandOver = std::make_unique<THandOver>();
  EXPECT_EQ(ThreadWindows(), 1) << "one window per thread";
  Timer.reset();
  EXPECT_EQ(ThreadWindows(), 1);
  HandOver->Cancel();
  EXPECT_EQ(ThreadWindows(), 0) << "a cancelled target no longer needs it";
  HandOver.reset();
  // Made again on demand.
  THandOver Again;
  EXPECT_EQ(ThreadWindows(), 1);
}
#else
bool Readable(int Fd, int TimeoutMs = 0) {
  pollfd Poll{Fd, POLLIN, 0};
  return poll(&Poll, 1, TimeoutMs) == 1 && (Poll.revents & POLLIN);
}

TEST(MessageFdTest, ReadableExactlyWhenSomethingIsDue) {
  const int Fd = MessageFd();
  ASSERT_GE(Fd, 0);
  EXPECT_EQ(MessageFd(), Fd) << "one descriptor per thread";
  TTimer Timer;
  TTickCounter Counter;
  Counter.Attach(Timer, 100);
  EXPECT_FALSE(Readable(Fd)) << "no tick is due yet";
  EXPECT_TRUE(Readable(Fd, 5000)) << "a tick came due";
  EXPECT_EQ(ProcessMessages(0), 1);
  EXPECT_FALSE(Readable(Fd)) << "the tick ran";
  Timer.SetEnabled(false);

  TCalls Calls;
  THandOver HandOver;
  std::thread Worker([&] { HandOver.Run(TRecord<1>::Method(Calls)); });
  EXPECT_TRUE(Readable(Fd, 5000)) << "a hand-over is pending";
  EXPECT_EQ(ProcessMessages(0), 1);
  Worker.join();
  EXPECT_FALSE(Readable(Fd)) << "the hand-over ran";
  EXPECT_EQ(ProcessMessages(0), 0);
}

TEST(MessageFdTest, IdleThreadSleepsBetweenTicks) {
  TTimer Timer;
  TTickCounter Counter;
  Counter.Attach(Timer, 100);
  timespec Start{}, End{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Start);
  for (int I = 0; I < 3; ++I) EXPECT_EQ(ProcessMessages(-1), 1);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &End);
  const double CpuMs = (End.tv_sec - Start.tv_sec) * 1e3 + (End.tv_nsec - Start.tv_nsec) / 1e6;
  // 300 ms of waiting; a busy loop would burn most of it.
  EXPECT_LT(CpuMs, 100.0);
  EXPECT_EQ(Counter.Ticks, 3);
}

TEST(MessageFdTest, ProcessMessagesWaitsOnlyAsLongAsAsked) {
  EXPECT_EQ(ProcessMessages(0), 0);
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(ProcessMessages(50), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - Start, 50ms);
}
#endif

}  // namespace
}  // namespace kx::platform
