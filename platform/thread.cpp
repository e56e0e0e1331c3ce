// The worker thread, shared by every platform; each platform supplies LaunchThread.
#include "platform/thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/internal.h"

namespace kx::platform {

struct TThreadControl::TState {
  mutable std::mutex Mutex;
  std::condition_variable Changed;
  bool Terminated = false;
  bool Started = false;
  bool Finished = false;
  detail::TThreadExitWait ExitWait;  // set once started

  template <typename TPredicate>
  bool WaitFor(std::uint32_t TimeoutMs, TPredicate Predicate) {
    std::unique_lock Lock(Mutex);
    return Changed.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), Predicate);
  }
  bool Read(const bool &Flag) const {
    std::lock_guard Lock(Mutex);
    return Flag;
  }
  void Set(bool &Flag) {
    std::lock_guard Lock(Mutex);
    Flag = true;
    Changed.notify_all();
  }
};

void TThreadControl::Terminate() const { FState->Set(FState->Terminated); }
bool TThreadControl::Terminated() const { return FState->Read(FState->Terminated); }
bool TThreadControl::Started() const { return FState->Read(FState->Started); }
bool TThreadControl::Finished() const { return FState->Read(FState->Finished); }

bool TThreadControl::WaitFor(std::uint32_t TimeoutMs) const {
  const auto Begin = std::chrono::steady_clock::now();
  if (!FState->WaitFor(TimeoutMs, [this] { return FState->Finished; })) return false;
  detail::TThreadExitWait ExitWait;
  {
    std::lock_guard Lock(FState->Mutex);
    ExitWait = FState->ExitWait;
  }
  if (!ExitWait) return true;
  const auto Spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Begin);
  return ExitWait(Spent.count() < TimeoutMs ? TimeoutMs - static_cast<std::uint32_t>(Spent.count()) : 0);
}

struct TThread::TRunner {
  static void Run(void *Arg) {
    auto *Thread = static_cast<TThread *>(Arg);
    // The object may free itself below; the state is what the owner waits on.
    const std::shared_ptr<TThreadControl::TState> State = Thread->FState;
    try {
      Thread->Execute();
    } catch (...) {
      detail::ReportCurrentException("thread body");
    }
    if (Thread->FFreeOnTerminate) delete Thread;
    State->Set(State->Finished);
  }
};

TThread::TThread() : FState(std::make_shared<TThreadControl::TState>()) {}

TThread::~TThread() {
  // A self-freeing thread is deleted by its own runner; an owner that deletes a running thread
  // must have stopped it, and this wait only keeps the body from outliving the base.
  if (FFreeOnTerminate || !Control().Started()) return;
  Terminate();
  std::unique_lock Lock(FState->Mutex);
  FState->Changed.wait(Lock, [this] { return FState->Finished; });
}

void TThread::Start() {
  {
    std::lock_guard Lock(FState->Mutex);
    if (FState->Started) throw EThreadError("Cannot call Start on a running or finished thread");
    FState->Started = true;
  }
  // A thread that frees itself may be gone with its object before the launch returns.
  const std::shared_ptr<TThreadControl::TState> State = FState;
  detail::TThreadExitWait ExitWait;
  try {
    ExitWait = detail::LaunchThread(&TRunner::Run, this);
  } catch (...) {
    std::lock_guard Lock(State->Mutex);
    State->Started = false;
    throw;
  }
  std::lock_guard Lock(State->Mutex);
  State->ExitWait = std::move(ExitWait);
}

void TThread::Sleep(std::uint32_t Milliseconds) const {
  FState->WaitFor(Milliseconds, [this] { return FState->Terminated; });
}

}  // namespace kx::platform
