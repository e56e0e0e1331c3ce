// The host thread's message loop: a timer whose ticks run only while that thread dispatches,
// and the hand-over by which another thread has a call run there.
//
// Windows: the library owns one message-only window per host thread, there while a timer or an
// uncancelled hand-over target of that thread exists, then destroyed with its window class;
// ticks are WM_TIMER and a hand-over is a private message posted to that window. POSIX: the
// library keeps one message queue per host thread, which the host runs with ProcessMessages
// (exported as KX_ProcessMessages) or watches through MessageFd (KX_MessageFd). Either way
// nothing runs while the host thread does not dispatch.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/method.h"

namespace kx::platform {

class TTimer;
namespace detail {
void RunTick(TTimer &Timer);
}

// A timer on the thread that creates it. Created disabled. While enabled, a tick becomes due
// every Interval ms; due ticks do not pile up (one is due at most, as with WM_TIMER), and the
// next comes an interval after the one that ran. Changing Interval or Enabled restarts the
// period; an Interval of 0 gives no ticks. A tick calls OnTimer with the timer as Sender, on the
// owning thread from inside its dispatch; a handler that dispatches messages itself can see the
// next due ticks, its own included, run inside it, as with WM_TIMER. An error raised by the
// handler goes to the platform's error report (OutputDebugString on Windows, stderr on POSIX);
// the timer keeps running. Create, use and destroy it on one thread.
//
// Request paces ticks by need rather than by the clock alone: an owner that has work requests
// a tick, and disables the timer when the work is done, so an idle timer never wakes its thread.
class TTimer : public TObject {
 public:
  TTimer();
  ~TTimer() override;
  TTimer(const TTimer &) = delete;
  TTimer &operator=(const TTimer &) = delete;

  std::uint32_t Interval() const { return FInterval; }
  void SetInterval(std::uint32_t Milliseconds);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value);
  // Enables the timer with its first tick as early as the interval allows: due at once (at the
  // thread's next dispatch) when no tick ran in the last Interval ms, else Interval after the
  // last tick; then every Interval as usual. Does nothing while enabled.
  void Request();

  TNotifyEvent OnTimer;

  struct TImpl;

 private:
  friend void detail::RunTick(TTimer &Timer);

  std::uint32_t FInterval = 1000;
  bool FEnabled = false;
  std::optional<std::chrono::steady_clock::time_point> FLastTick;
  std::unique_ptr<TImpl> FImpl;
};

// The hand-over: another thread has a call run on the host thread (the thread that created the
// THandOver) and waits for it. Copies share one target, so a worker may keep its copy after the
// owner is gone; after Cancel no call of that target runs any more.
//
// - Run (any thread but the host thread) posts the call, wakes the host thread and waits
//   without a time limit. The call runs on the host thread inside its dispatch (Windows: the
//   library's window procedure; POSIX: ProcessMessages).
//   Returns true when the call ran; an exception the call raised is raised again from Run on
//   the waiting thread. Returns false when the call did not run: the target was cancelled before
//   the post (at once) or while the call was pending.
//   Run on the host thread itself runs the call at once (false after Cancel).
// - Post (any thread) posts the call as Run does and returns at once, without waiting for it;
//   on the host thread itself it runs the call at once. What the call raises goes to the
//   platform's error report. False when the target was cancelled.
// - Pending calls of all targets of a host thread run one at a time in the order posted: a
//   dispatch that nests inside a running call (a call that dispatches messages itself) leaves
//   the rest pending until the running call has returned.
// - Cancel (host thread only): drops the target's pending calls, whose waiters return false, and
//   makes every later Run return false. A call that is already running finishes. Cancelling
//   twice does nothing more. The owner cancels before it frees what its calls use.
class THandOver {
 public:
  THandOver();
  ~THandOver();
  THandOver(const THandOver &) = default;
  THandOver &operator=(const THandOver &) = default;

  bool Run(TThreadMethod Method) const;
  bool Post(TThreadMethod Method) const;
  void Cancel() const;
  bool Cancelled() const;

  struct TTarget;

 private:
  std::shared_ptr<TTarget> FTarget;
};

#if !defined(_WIN32)
// POSIX: runs the calling thread's due timer ticks and pending hand-overs, waiting up to
// TimeoutMs for the first (0: no wait, -1: no limit); returns how many ran, 0 when none came
// in time. Raises std::system_error when the thread's queue cannot be made or waited on.
int ProcessMessages(int TimeoutMs);
// The calling thread's queue descriptor, made on first use and kept until the thread ends:
// it polls readable while something is due. Raises as ProcessMessages does.
int MessageFd();
#endif

}  // namespace kx::platform
