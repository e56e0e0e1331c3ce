// The parts of the message loop that every platform shares: hand-over calls, the per-thread
// queue of pending calls, the hand-over target and the guarded timer tick.
#include "platform/messageloop.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/internal.h"

namespace kx::platform {

namespace detail {

void RunTick(TTimer &Timer) {
  // Noted first: the handler may free the timer.
  Timer.FLastTick = std::chrono::steady_clock::now();
  try {
    if (Timer.OnTimer) Timer.OnTimer(&Timer);
  } catch (...) {
    ReportCurrentException("timer handler");
  }
}

void ReportCurrentException(const char *Where) {
  try {
    throw;
  } catch (const std::exception &E) {
    ReportError(std::string("KX_Smartcard: error in ") + Where + ": " + E.what());
  } catch (...) {
    ReportError(std::string("KX_Smartcard: unknown error in ") + Where);
  }
}

void TCall::Run() {
  try {
    if (FMethod) FMethod();
  } catch (...) {
    if (FPosted)
      ReportCurrentException("posted call");
    else
      FError = std::current_exception();
  }
  Finish(TState::Ran);
}

void TCall::Cancel() { Finish(TState::Cancelled); }

void TCall::Finish(TState State) {
  // Notified under the lock: the waiter may free the call as soon as it sees the new state.
  std::lock_guard Lock(FMutex);
  FState = State;
  FDone.notify_all();
}

bool TCall::Wait() {
  std::unique_lock Lock(FMutex);
  FDone.wait(Lock, [this] { return FState != TState::Pending; });
  // Taken out of the call, so the exception ends on this thread whichever side frees the call.
  if (auto Error = std::exchange(FError, nullptr)) std::rethrow_exception(Error);
  return FState == TState::Ran;
}

THostQueue::THostQueue() : FHostThread(std::this_thread::get_id()) {}

THostQueue::~THostQueue() = default;

bool THostQueue::Push(std::shared_ptr<TCall> Call) {
  std::lock_guard Lock(FMutex);
  if (FClosed) return false;
  FPending.push_back(std::move(Call));
  UpdateSignal();
  return true;
}

void THostQueue::CancelTarget(const void *Target) {
  std::vector<std::shared_ptr<TCall>> Dropped;
  {
    std::lock_guard Lock(FMutex);
    auto Keep = std::stable_partition(FPending.begin(), FPending.end(),
                                      [Target](const auto &Call) { return Call->Target() != Target; });
    Dropped.assign(Keep, FPending.end());
    FPending.erase(Keep, FPending.end());
    UpdateSignal();
  }
  for (auto &Call : Dropped) Call->Cancel();
}

void THostQueue::Close() {
  std::deque<std::shared_ptr<TCall>> Dropped;
  {
    std::lock_guard Lock(FMutex);
    FClosed = true;
    Dropped.swap(FPending);
    UpdateSignal();
  }
  for (auto &Call : Dropped) Call->Cancel();
}

int THostQueue::RunPending() {
  int Count = 0;
  for (;;) {
    std::shared_ptr<TCall> Call;
    {
      std::lock_guard Lock(FMutex);
      if (FRunning || FPending.empty()) break;
      Call = std::move(FPending.front());
      FPending.pop_front();
      FRunning = true;
      UpdateSignal();
    }
    // The waiter may go on as soon as the call has finished, so the queue is ready before.
    struct TDone {
      THostQueue &Queue;
      ~TDone() {
        std::lock_guard Lock(Queue.FMutex);
        Queue.FRunning = false;
        Queue.UpdateSignal();
      }
    };
    {
      TDone Done{*this};
      Call->Run();
    }
    ++Count;
  }
  return Count;
}

void THostQueue::UpdateSignal() {
  const bool Runnable = !FRunning && !FPending.empty();
  if (Runnable == FSignaled) return;
  FSignaled = Runnable;
  SetSignal(Runnable);
}

}  // namespace detail

void TTimer::SetInterval(std::uint32_t Milliseconds) {
  if (Milliseconds == FInterval) return;
  FInterval = Milliseconds;
  detail::UpdateTimer(*FImpl, FInterval, FEnabled, FInterval);
}

void TTimer::SetEnabled(bool Value) {
  if (Value == FEnabled) return;
  FEnabled = Value;
  detail::UpdateTimer(*FImpl, FInterval, FEnabled, FInterval);
}

void TTimer::Request() {
  if (FEnabled) return;
  FEnabled = true;
  std::uint32_t Delay = 0;
  if (FLastTick) {
    const auto Since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *FLastTick);
    if (Since.count() < FInterval) Delay = FInterval - static_cast<std::uint32_t>(Since.count());
  }
  detail::UpdateTimer(*FImpl, FInterval, FEnabled, Delay);
}

struct THandOver::TTarget {
  std::mutex Mutex;
  detail::THostQueue *Queue;  // null once cancelled; until then the target keeps the queue alive

  TTarget() : Queue(&detail::CurrentHostQueue()) { Queue->AddUser(); }
  ~TTarget() {
    if (Queue) Queue->ReleaseUser();
  }
};

THandOver::THandOver() : FTarget(std::make_shared<TTarget>()) {}

THandOver::~THandOver() = default;

bool THandOver::Run(TThreadMethod Method) const {
  bool OnHostThread;
  auto Call = std::make_shared<detail::TCall>(Method, FTarget.get());
  {
    std::lock_guard Lock(FTarget->Mutex);
    if (!FTarget->Queue) return false;
    OnHostThread = FTarget->Queue->OnHostThread();
    if (!OnHostThread && !FTarget->Queue->Push(Call)) return false;
  }
  if (!OnHostThread) return Call->Wait();
  // On the host thread itself there is nothing to wait for, and no Cancel can come meanwhile.
  if (Method) Method();
  return true;
}

bool THandOver::Post(TThreadMethod Method) const {
  {
    std::lock_guard Lock(FTarget->Mutex);
    if (!FTarget->Queue) return false;
    if (!FTarget->Queue->OnHostThread())
      return FTarget->Queue->Push(std::make_shared<detail::TCall>(Method, FTarget.get(), true));
  }
  try {
    if (Method) Method();
  } catch (...) {
    detail::ReportCurrentException("posted call");
  }
  return true;
}

void THandOver::Cancel() const {
  detail::THostQueue *Queue;
  {
    std::lock_guard Lock(FTarget->Mutex);
    Queue = FTarget->Queue;
    FTarget->Queue = nullptr;
  }
  if (!Queue) return;
  // Every post of this target happened before the target was marked, so it is in the queue now.
  Queue->CancelTarget(FTarget.get());
  Queue->ReleaseUser();
}

bool THandOver::Cancelled() const {
  std::lock_guard Lock(FTarget->Mutex);
  return FTarget->Queue == nullptr;
}

}  // namespace kx::platform
