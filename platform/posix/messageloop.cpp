// POSIX message loop: one queue per host thread, run by ProcessMessages. An epoll
// descriptor holds an eventfd, readable while a hand-over is ready to run, and a timerfd,
// armed for the earliest due timer, so the epoll descriptor polls readable exactly when
// something is due.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <system_error>
#include <vector>

#include "platform/internal.h"

namespace kx::platform {

namespace {

std::int64_t MonotonicNs() {
  timespec Now{};
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return std::int64_t{Now.tv_sec} * 1'000'000'000 + Now.tv_nsec;
}

[[noreturn]] void RaiseErrno(const char *What) { throw std::system_error(errno, std::generic_category(), What); }

class TDescriptor {
 public:
  explicit TDescriptor(int Fd, const char *What) : FFd(Fd) {
    if (FFd < 0) RaiseErrno(What);
  }
  ~TDescriptor() { close(FFd); }
  TDescriptor(const TDescriptor &) = delete;
  TDescriptor &operator=(const TDescriptor &) = delete;
  int Get() const { return FFd; }

 private:
  int FFd;
};

class TLoop final : public detail::THostQueue {
 public:
  static TLoop &Current();

  void AddUser() override { FUsers.fetch_add(1, std::memory_order_relaxed); }
  void ReleaseUser() override {
    if (FUsers.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void ThreadEnded() { Close(); }

  int Fd() const { return FEpoll.Get(); }
  std::uint64_t AddTimer(TTimer::TImpl *Timer);
  void RemoveTimer(std::uint64_t Id);
  void Arm();
  int RunDue() { return RunPending() + RunDueTimers(); }
  // Blocks until something may be due or TimeoutMs (-1: no limit) has passed.
  void Wait(int TimeoutMs) const;

 protected:
  void SetSignal(bool Runnable) override;

 private:
  TLoop();
  ~TLoop() override = default;
  int RunDueTimers();

  std::atomic<int> FUsers{1};  // the thread's own reference
  TDescriptor FEpoll;
  TDescriptor FEvent;
  TDescriptor FTimerFd;
  std::map<std::uint64_t, TTimer::TImpl *> FTimers;
  std::uint64_t FNextTimerId = 1;
};

// The thread's reference to its loop. Targets and timers hold their own, so a worker that
// still holds a target after the host thread ended finds a closed queue, not freed memory.
struct TThreadLoop {
  TLoop *Loop = nullptr;
  ~TThreadLoop() {
    if (!Loop) return;
    Loop->ThreadEnded();
    Loop->ReleaseUser();
  }
};
thread_local TThreadLoop ThreadLoop;

}  // namespace

struct TTimer::TImpl {
  TTimer &Owner;
  TLoop &Loop;
  const std::uint64_t Id;
  bool Active = false;
  std::int64_t IntervalNs = 0;
  std::int64_t Due = 0;

  explicit TImpl(TTimer &Timer) : Owner(Timer), Loop(TLoop::Current()), Id(Loop.AddTimer(this)) {}
  ~TImpl() { Loop.RemoveTimer(Id); }
};

namespace {

TLoop::TLoop()
    : FEpoll(epoll_create1(EPOLL_CLOEXEC), "epoll_create1"),
      FEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd"),
      FTimerFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create") {
  for (int Fd : {FEvent.Get(), FTimerFd.Get()}) {
    epoll_event Event{};
    Event.events = EPOLLIN;
    Event.data.fd = Fd;
    if (epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, Fd, &Event) != 0) RaiseErrno("epoll_ctl");
  }
}

TLoop &TLoop::Current() {
  if (!ThreadLoop.Loop) ThreadLoop.Loop = new TLoop();
  return *ThreadLoop.Loop;
}

void TLoop::SetSignal(bool Runnable) {
  std::uint64_t Value = 1;
  // The eventfd mirrors the flag: written once when a call becomes ready, read empty when none is.
  const ssize_t Done = Runnable ? write(FEvent.Get(), &Value, sizeof Value) : read(FEvent.Get(), &Value, sizeof Value);
  if (Done < 0 && errno != EAGAIN) detail::ReportError("KX_Smartcard: hand-over signal failed");
}

std::uint64_t TLoop::AddTimer(TTimer::TImpl *Timer) {
  AddUser();
  const auto Id = FNextTimerId++;
  FTimers.emplace(Id, Timer);
  return Id;
}

void TLoop::RemoveTimer(std::uint64_t Id) {
  FTimers.erase(Id);
  // Called from ~TImpl, which must not raise: a timer left armed only wakes the loop once, with
  // no timer due.
  try {
    Arm();
  } catch (const std::system_error &) {
    detail::ReportError("KX_Smartcard: timer re-arm failed");
  }
  ReleaseUser();
}

void TLoop::Arm() {
  std::int64_t Earliest = 0;
  for (const auto &[Id, Timer] : FTimers)
    if (Timer->Active && (Earliest == 0 || Timer->Due < Earliest)) Earliest = Timer->Due;
  itimerspec Expiry{};  // all zero disarms
  Expiry.it_value.tv_sec = static_cast<time_t>(Earliest / 1'000'000'000);
  Expiry.it_value.tv_nsec = static_cast<long>(Earliest % 1'000'000'000);
  // Setting the timer also clears an expiry not yet read, so a tick that ran stops the poll.
  if (timerfd_settime(FTimerFd.Get(), TFD_TIMER_ABSTIME, &Expiry, nullptr) != 0) RaiseErrno("timerfd_settime");
}

int TLoop::RunDueTimers() {
  const std::int64_t Now = MonotonicNs();
  std::vector<std::uint64_t> Due;
  for (const auto &[Id, Timer] : FTimers)
    if (Timer->Active && Timer->Due <= Now) Due.push_back(Id);
  int Count = 0;
  for (const auto Id : Due) {
    // An earlier handler may have stopped or freed this timer.
    const auto It = FTimers.find(Id);
    if (It == FTimers.end() || !It->second->Active || It->second->Due > Now) continue;
    TTimer::TImpl &Timer = *It->second;
    // However often it came due, one tick runs; the next is one interval from now.
    Timer.Due = MonotonicNs() + Timer.IntervalNs;
    Arm();
    detail::RunTick(Timer.Owner);
    ++Count;
  }
  return Count;
}

void TLoop::Wait(int TimeoutMs) const {
  epoll_event Event{};
  if (epoll_wait(FEpoll.Get(), &Event, 1, TimeoutMs) < 0 && errno != EINTR) RaiseErrno("epoll_wait");
}

}  // namespace

namespace detail {

THostQueue &CurrentHostQueue() { return TLoop::Current(); }

void UpdateTimer(TTimer::TImpl &Impl, std::uint32_t Interval, bool Enabled, std::uint32_t FirstDelay) {
  Impl.Active = Enabled && Interval > 0;
  Impl.IntervalNs = std::int64_t{Interval} * 1'000'000;
  Impl.Due = MonotonicNs() + std::int64_t{FirstDelay} * 1'000'000;
  Impl.Loop.Arm();
}

}  // namespace detail

TTimer::TTimer() : FImpl(std::make_unique<TImpl>(*this)) {}

TTimer::~TTimer() = default;

int ProcessMessages(int TimeoutMs) {
  TLoop &Loop = TLoop::Current();
  const std::int64_t Deadline = MonotonicNs() + std::int64_t{TimeoutMs} * 1'000'000;
  for (;;) {
    const int Count = Loop.RunDue();
    if (Count > 0 || TimeoutMs == 0) return Count;
    int WaitMs = -1;
    if (TimeoutMs > 0) {
      const std::int64_t Left = Deadline - MonotonicNs();
      if (Left <= 0) return 0;
      WaitMs = static_cast<int>((Left + 999'999) / 1'000'000);
    }
    Loop.Wait(WaitMs);
  }
}

int MessageFd() { return TLoop::Current().Fd(); }

}  // namespace kx::platform
