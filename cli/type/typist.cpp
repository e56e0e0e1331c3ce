/*
 * Passes texts through a queue to one thread, which types them and reports a failed text on stderr
 * before going on to the next.
 */
#include "type/typist.h"

#include <cstdio>

namespace kxcard {

Typist::Typist(std::unique_ptr<Keyboard> Keys) : FKeys(std::move(Keys)), FThread([this] { Run(); }) {}

Typist::~Typist() {
  {
    std::lock_guard Guard(FLock);
    FEnding = true;
  }
  FWake.notify_one();
  FThread.join();
}

void Typist::Type(std::string Text) {
  {
    std::lock_guard Guard(FLock);
    FQueue.push_back(std::move(Text));
  }
  FWake.notify_one();
}

void Typist::Run() {
  std::unique_lock Guard(FLock);
  for (;;) {
    FWake.wait(Guard, [this] { return FEnding || !FQueue.empty(); });
    // Empty here means FEnding is set; queued texts are typed before the thread ends.
    if (FQueue.empty()) return;
    const std::string Text = std::move(FQueue.front());
    FQueue.pop_front();
    // Unlocked while typing, so Type can queue meanwhile.
    Guard.unlock();
    if (std::string Error; !FKeys->Type(Text, Error)) std::fprintf(stderr, "kxcard: cannot type a card ID: %s\n", Error.c_str());
    Guard.lock();
  }
}

}  // namespace kxcard
