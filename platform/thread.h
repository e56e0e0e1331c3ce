// The worker thread: created not running, started once, a stop request its body polls, a sleep
// the stop request cuts short, and (when asked) freeing itself when its body has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "platform/method.h"

namespace kx::platform {

// What Start raises: a second Start of a thread, or a thread the system could not create (that
// Start leaves the thread not started, so a later Start tries again).
class EThreadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the owner keeps of a thread: stop request, start state and the end signal outlive the
// thread object, so the owner can ask a thread that may already have freed itself to stop and
// wait for its end without touching it. A thread that frees itself has done so before its end
// is signalled; after that the thread runs none of the library's code that unloading could free.
class TThreadControl {
 public:
  void Terminate() const;           // the stop request; wakes a Sleep in progress
  bool Terminated() const;
  bool Started() const;
  bool Finished() const;            // the body has ended
  // True when, within the bound, the body ended and (Windows) the thread left the system, every
  // library's thread-detach code run.
  bool WaitFor(std::uint32_t TimeoutMs) const;

  struct TState;
  explicit TThreadControl(std::shared_ptr<TState> State) : FState(std::move(State)) {}

 private:
  std::shared_ptr<TState> FState;
};

class TThread : public TObject {
 public:
  TThread();  // not running
  ~TThread() override;
  TThread(const TThread &) = delete;
  TThread &operator=(const TThread &) = delete;

  // Starts the body on a new thread. A second Start raises EThreadError and leaves the running
  // thread alone; a thread that cannot be created raises it too, and leaves this one not started.
  void Start();
  // With FreeOnTerminate set, the thread deletes itself once Execute has returned (or raised);
  // nobody else may delete a started thread then. An unstarted thread is its owner's to delete.
  // An error escaping Execute goes to the platform's error report; it never ends the process.
  // The owner of a started thread that does not free itself stops it and waits for its end
  // before deleting it (the base destructor waits too, but only after the derived parts are gone).
  void SetFreeOnTerminate(bool Value) { FFreeOnTerminate = Value; }
  bool FreeOnTerminate() const { return FFreeOnTerminate; }

  TThreadControl Control() const { return TThreadControl(FState); }
  void Terminate() const { Control().Terminate(); }
  bool Terminated() const { return Control().Terminated(); }

 protected:
  virtual void Execute() = 0;
  // Sleeps Milliseconds, or less when the stop request comes.
  void Sleep(std::uint32_t Milliseconds) const;

 private:
  struct TRunner;
  std::shared_ptr<TThreadControl::TState> FState;
  std::atomic<bool> FFreeOnTerminate{false};
};

}  // namespace kx::platform
