// Types the card IDs on a thread of its own, one whole text after the other in the order given,
// so that the host thread never waits on the X server or a device and no text is cut into by
// another.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "type/keyboard.h"

namespace kxcard {

class Typist {
 public:
  explicit Typist(std::unique_ptr<Keyboard> Keys);
  // Types what is still queued, then ends the thread.
  ~Typist();
  Typist(const Typist &) = delete;
  Typist &operator=(const Typist &) = delete;

  // Any thread: queues Text (of TypedText's alphabet) to be typed.
  void Type(std::string Text);

 private:
  void Run();

  const std::unique_ptr<Keyboard> FKeys;  // used on the thread only
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::string> FQueue;  // guarded by FLock
  bool FEnding = false;            // guarded by FLock
  std::thread FThread;             // last: starts once the rest is there
};

}  // namespace kxcard
