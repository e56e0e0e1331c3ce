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

int Run(TDispatch Dispatch, int TimeoutMs) {
  const int Ran = Dispatch(TimeoutMs);
  if (Ran < 0) throw std::runtime_error("the message loop failed");
  return Ran;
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

bool PumpUntilQuiet(int QuietMs, int MaxMs, TDispatch Dispatch) {
  const auto Deadline = TClock::now() + std::chrono::milliseconds(MaxMs);
  for (;;) {
    const auto QuietEnd = TClock::now() + std::chrono::milliseconds(QuietMs);
    int Ran = 0;
    for (int Left = MsLeft(QuietEnd); Left > 0 && Ran == 0; Left = MsLeft(QuietEnd)) Ran = Run(Dispatch, Left);
    if (Ran == 0) return true;
    if (MsLeft(Deadline) <= 0) return false;
  }
}

}  // namespace kxtest
