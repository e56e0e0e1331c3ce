// The loop-independent half of the pump helpers.
#include <chrono>

#include "kxtest.h"

namespace kxtest {

bool PumpUntil(const std::function<bool()> &Predicate, int MaxMs) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MaxMs);
  while (!Predicate()) {
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
    if (Left <= 0) return Predicate();
    // Short slices, so a predicate that turns true without a message is seen soon.
    PumpMessages(static_cast<int>(Left < 10 ? Left : 10));
  }
  return true;
}

void PumpFor(int Ms) {
  PumpUntil([] { return false; }, Ms);
}

}  // namespace kxtest
