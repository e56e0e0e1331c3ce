// The loop-independent half of the pump helpers.
#include <chrono>
#include <stdexcept>

#include "kxtest.h"

namespace kxtest {

namespace {

using TClock = std::chrono::steady_clock;

// Whole milliseconds to Deadline, rounded up so that a wait never ends before it.
int MsLeft(TClock::time_point Deadline) {
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now()).count());
}

void Run(TDispatch Dispatch, int TimeoutMs) {
  if (Dispatch(TimeoutMs) < 0) throw std::runtime_error("the message loop failed");
}

}  // namespace

bool PumpUntil(const std::function<bool()> &Predicate, int MaxMs, TDispatch Dispatch) {
  const auto Deadline = TClock::now() + std::chrono::milliseconds(MaxMs);
  while (!Predicate()) {
    const int Left = MsLeft(Deadline);
    if (Left <= 0) return Predicate();
    // Short slices, so a predicate that turns true without a message is seen soon.
    Run(Dispatch, Left < 10 ? Left : 10);
  }
  return true;
}

// Whole waits, not slices: nothing ends it early, and a benchmark of the host thread's time
// would count every extra wake-up.
void PumpFor(int Ms, TDispatch Dispatch) {
  const auto Deadline = TClock::now() + std::chrono::milliseconds(Ms);
  for (int Left = MsLeft(Deadline); Left > 0; Left = MsLeft(Deadline)) Run(Dispatch, Left);
}

}  // namespace kxtest
