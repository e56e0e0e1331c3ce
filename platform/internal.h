// What the shared files of platform/ and the files of each platform provide to each other.
// Not for use outside platform/.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/messageloop.h"

namespace kx::platform::detail {

// The platform's error report (OutputDebugString on Windows, stderr on POSIX): one line.
void ReportError(const std::string &Text);
// Reports the exception being handled, with where it was caught.
void ReportCurrentException(const char *Where);

// Waits up to TimeoutMs for a launched thread, whose body has ended, to be gone from the system;
// true when it is. Empty where the body's end is all there is to wait for.
using TThreadExitWait = std::function<bool(std::uint32_t TimeoutMs)>;

// Runs Body(Arg) on a new thread of its own, which nobody joins. Raises EThreadError when no
// thread could be made. The library's code stays loaded until that thread has left it.
TThreadExitWait LaunchThread(void (*Body)(void *), void *Arg);

// One tick of a timer: its handler, with errors reported and swallowed.
void RunTick(TTimer &Timer);
// Each platform's timer: the new interval or enable state takes effect (restarting the period),
// the first tick due FirstDelay ms from now (0: at once), the next ones every Interval.
void UpdateTimer(TTimer::TImpl &Impl, std::uint32_t Interval, bool Enabled, std::uint32_t FirstDelay);

// One hand-over call, shared by the waiting thread and the queue that runs it.
class TCall {
 public:
  enum class TState { Pending, Ran, Cancelled };
  // A posted call has no waiter: what it raises is reported.
  TCall(TThreadMethod Method, const void *Target, bool Posted = false)
      : FMethod(Method), FTarget(Target), FPosted(Posted) {}
  const void *Target() const { return FTarget; }
  void Run();  // host thread: runs the method, keeps what it raised, wakes the waiter
  void Cancel();
  // Waits until the call ran or was cancelled; rethrows what it raised; true when it ran.
  bool Wait();

 private:
  void Finish(TState State);
  TThreadMethod FMethod;
  const void *FTarget;
  const bool FPosted;
  std::mutex FMutex;
  std::condition_variable FDone;
  TState FState = TState::Pending;
  std::exception_ptr FError;
};

// The pending hand-over calls of one host thread. Push and ReleaseUser may come from any
// thread; everything else runs on the host thread. Each platform's loop derives from it.
class THostQueue {
 public:
  THostQueue(const THostQueue &) = delete;
  THostQueue &operator=(const THostQueue &) = delete;

  bool OnHostThread() const { return std::this_thread::get_id() == FHostThread; }
  // False when the queue no longer takes calls (its thread has ended).
  bool Push(std::shared_ptr<TCall> Call);
  void CancelTarget(const void *Target);
  // Runs every pending call in the order posted, unless a call is running already (a nested
  // dispatch). Returns how many ran.
  int RunPending();

  // Timers and hand-over targets count as users; the loop lives at least as long as they do.
  virtual void AddUser() = 0;
  virtual void ReleaseUser() = 0;

 protected:
  THostQueue();
  virtual ~THostQueue();
  // Whether a call is ready to run changed; called with the queue locked.
  virtual void SetSignal(bool Runnable) = 0;
  // Cancels every pending call and refuses later ones.
  void Close();

 private:
  void UpdateSignal();  // with FMutex held

  const std::thread::id FHostThread;
  std::mutex FMutex;
  std::deque<std::shared_ptr<TCall>> FPending;
  bool FRunning = false;
  bool FSignaled = false;
  bool FClosed = false;
};

// The calling thread's queue, made on first use.
THostQueue &CurrentHostQueue();

}  // namespace kx::platform::detail
