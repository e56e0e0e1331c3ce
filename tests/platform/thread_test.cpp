// The worker thread: created not running, started once, stopped by request, freeing itself.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "kxtest.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kx::platform {
namespace {

using namespace std::chrono_literals;

// What a test thread leaves behind; it outlives the thread object.
struct TTrace {
  std::atomic<int> Runs{0};
  std::atomic<bool> Destroyed{false};
  std::atomic<bool> SawStop{false};
  std::atomic<bool> LeftTheSystem{false};
};

#if defined(_WIN32)
// Thread-detach code that runs after the body, as a host run-time library's does (its
// DLL_THREAD_DETACH): here a TLS callback of this program, slow, so that a wait that ends with
// the body ends before it. The thread that asks for it says so in a slot of the system's own
// TLS: a C++ thread_local cannot carry it, because MinGW's emulated TLS frees a thread's
// thread_local objects before it runs their destructors at the thread's end.
const DWORD SlowExitSlot = TlsAlloc();

void ExitSlowly(std::atomic<bool> &Done) { TlsSetValue(SlowExitSlot, &Done); }

void NTAPI SlowThreadDetach(PVOID, DWORD Reason, PVOID) {
  if (Reason != DLL_THREAD_DETACH || SlowExitSlot == TLS_OUT_OF_INDEXES) return;
  auto *Done = static_cast<std::atomic<bool> *>(TlsGetValue(SlowExitSlot));
  if (Done == nullptr) return;
  ::Sleep(300);
  *Done = true;
}
extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK KxSlowThreadDetach = SlowThreadDetach;
#endif

class TTestThread : public TThread {
 public:
  enum class TBody { UntilStopped, Return, Raise, ExitSlowly };
  TTestThread(TTrace &Trace, TBody Body) : FTrace(Trace), FBody(Body) {}
  ~TTestThread() override { FTrace.Destroyed = true; }
  using TThread::Sleep;

 protected:
  void Execute() override {
    ++FTrace.Runs;
    if (FBody == TBody::Raise) throw std::runtime_error("body failed");
#if defined(_WIN32)
    if (FBody == TBody::ExitSlowly) return ExitSlowly(FTrace.LeftTheSystem);
#endif
    if (FBody == TBody::Return) return;
    // A long sleep: only the stop request can end it in time.
    while (!Terminated()) Sleep(60'000);
    FTrace.SawStop = true;
  }

 private:
  TTrace &FTrace;
  TBody FBody;
};

TEST(ThreadTest, CreatedNotRunningAndDeletedByItsOwner) {
  TTrace Trace;
  auto *Thread = new TTestThread(Trace, TTestThread::TBody::Return);
  const TThreadControl Control = Thread->Control();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Trace.Runs, 0);
  EXPECT_FALSE(Control.Started());
  EXPECT_FALSE(Control.WaitFor(50)) << "a thread that never ran never ends";
  delete Thread;
  EXPECT_TRUE(Trace.Destroyed);
}

TEST(ThreadTest, StopRequestEndsTheBodyAndTheThreadFreesItself) {
  TTrace Trace;
  auto *Thread = new TTestThread(Trace, TTestThread::TBody::UntilStopped);
  Thread->SetFreeOnTerminate(true);
  const TThreadControl Control = Thread->Control();
  Thread->Start();
  EXPECT_TRUE(Control.Started());
  EXPECT_FALSE(Control.WaitFor(100)) << "still in its sleep";
  // From here on only the control is used: the thread object may be gone at any moment.
  Control.Terminate();
  EXPECT_TRUE(Control.Terminated());
  ASSERT_TRUE(Control.WaitFor(10'000)) << "the stop request cut the sleep short";
  EXPECT_TRUE(Control.Finished());
  EXPECT_TRUE(Trace.SawStop);
  EXPECT_TRUE(Trace.Destroyed) << "freed before its end is signalled";
  EXPECT_TRUE(Control.WaitFor(0)) << "waiting for a thread that is gone";
}

TEST(ThreadTest, SecondStartRaisesAndLeavesTheRunningThreadAlone) {
  TTrace Trace;
  auto *Thread = new TTestThread(Trace, TTestThread::TBody::UntilStopped);
  Thread->SetFreeOnTerminate(true);
  const TThreadControl Control = Thread->Control();
  Thread->Start();
  EXPECT_THROW(Thread->Start(), EThreadError);
  EXPECT_FALSE(Control.WaitFor(100));
  EXPECT_FALSE(Control.Terminated());
  Control.Terminate();
  ASSERT_TRUE(Control.WaitFor(10'000));
  EXPECT_EQ(Trace.Runs, 1);
}

TEST(ThreadTest, ErrorEscapingTheBodyIsReportedAndTheThreadStillFreesItself) {
  kxtest::TErrorReportCapture Report;
  TTrace Trace;
  auto *Thread = new TTestThread(Trace, TTestThread::TBody::Raise);
  Thread->SetFreeOnTerminate(true);
  const TThreadControl Control = Thread->Control();
  Thread->Start();
  ASSERT_TRUE(Control.WaitFor(10'000));
  EXPECT_TRUE(Trace.Destroyed);
  EXPECT_NE(Report.Text().find("body failed"), std::string::npos) << Report.Text();
}

#if defined(_WIN32)
// A host may end as soon as the wait is over, so the wait lasts until the thread has left the
// system, its thread-detach code run.
TEST(ThreadTest, WaitLastsUntilTheThreadHasLeftTheSystem) {
  TTrace Trace;
  auto *Thread = new TTestThread(Trace, TTestThread::TBody::ExitSlowly);
  Thread->SetFreeOnTerminate(true);
  const TThreadControl Control = Thread->Control();
  Thread->Start();
  ASSERT_TRUE(Control.WaitFor(10'000));
  EXPECT_TRUE(Trace.LeftTheSystem);
}
#endif

TEST(ThreadTest, OwnerOfAThreadThatDoesNotFreeItselfWaitsAndDeletes) {
  TTrace Trace;
  auto *Thread = new TTestThread(Trace, TTestThread::TBody::Return);
  Thread->Start();
  ASSERT_TRUE(Thread->Control().WaitFor(10'000));
  EXPECT_FALSE(Trace.Destroyed);
  delete Thread;
  EXPECT_TRUE(Trace.Destroyed);
}

}  // namespace
}  // namespace kx::platform
