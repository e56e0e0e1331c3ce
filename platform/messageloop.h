// The host thread's message loop: a timer whose ticks run only while that thread dispatches,
// and the hand-over by which another thread has a call run there.
//
// Windows: the library owns one message-only window per host thread; ticks are WM_TIMER and a
// hand-over is a private message posted to that window. POSIX: the library keeps one message
// queue per host thread, which the host runs with KX_ProcessMessages (or watches through
// KX_MessageFd). Either way nothing runs while the host thread does not dispatch.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/method.h"

namespace kx::platform {

// A timer on the thread that creates it. Created disabled. While enabled, a tick becomes due
// every Interval ms; due ticks do not pile up (one is due at most, as with WM_TIMER). A tick
// calls OnTimer(this-timer's Sender) on the owning thread from inside its dispatch. An error
// raised by the handler goes to the platform's error report (OutputDebugString on Windows,
// stderr on POSIX); the timer keeps running. Create, use and destroy it on one thread.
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

  TNotifyEvent OnTimer;

  struct TImpl;

 private:
  std::uint32_t FInterval = 1000;
  bool FEnabled = false;
  std::unique_ptr<TImpl> FImpl;
};

