// POSIX worker threads on std::thread.
#include <system_error>
#include <thread>

#include "platform/internal.h"
#include "platform/thread.h"

namespace kx::platform::detail {

namespace {

// A thread-local object with a destructor keeps this library mapped until its thread has run
// thread-exit destructors, that is until the thread has left the library's code for good:
// a host may unload the library as soon as the thread reported its end.
struct TModulePin {
  ~TModulePin() {}
  void Hold() {}
};

}  // namespace

// After its body the thread runs only thread-exit destructors, none of a host's code: there is
// nothing more to wait for.
TThreadExitWait LaunchThread(void (*Body)(void *), void *Arg) {
  try {
    std::thread([Body, Arg] {
      thread_local TModulePin Pin;
      Pin.Hold();
      Body(Arg);
    }).detach();
  } catch (const std::system_error &E) {
    throw EThreadError(std::string("Thread creation error: ") + E.what());
  }
  return {};
}

}  // namespace kx::platform::detail
