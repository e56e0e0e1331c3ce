// What kxcard needs of its platform: the console, the local clock and the host thread's
// message loop. console_posix.cpp and console_win32.cpp hold the two forms.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include "line_writer.h"

namespace kxcard {

// Before the library is created: Ctrl+C (SIGINT, unless kxcard was started with it ignored, as
// a script's background job is), SIGTERM and closing the console become a request to end the
// message loop; output that cannot be written fails instead of killing the process; Windows
// consoles take UTF-8.
void PrepareConsole();

// After the smartcard object is freed, when the output's reader has gone: ends the process as a
// broken pipe ends one (SIGPIPE on POSIX, unless kxcard was started with it ignored). Returns
// where the platform has no such end.
void EndAsBrokenPipe();

// The broken-down local and UTC time of one moment; false if the platform cannot tell.
bool ToLocalAndUtc(std::time_t Moment, std::tm &Local, std::tm &Utc);

enum class LoopEnd { Stopped, TimedOut, Interrupted, Failed };

// Runs the library's messages of this thread until StopMessageLoop, an interrupt, or Limit.
LoopEnd RunMessageLoop(std::optional<std::chrono::milliseconds> Limit);

// From a callback on this thread: RunMessageLoop returns Stopped once the callback returned,
// also when it is called before the loop runs.
void StopMessageLoop();

// From any thread: RunMessageLoop returns Stopped soon, also when it is called before the loop
// runs.
void RequestStop();

// The standard output, for the one thread that writes it.
class StandardOutput {
 public:
  using Result = LineWriter::Outcome;

  StandardOutput();
  ~StandardOutput();
  StandardOutput(const StandardOutput &) = delete;
  StandardOutput &operator=(const StandardOutput &) = delete;

  // All of Text, waiting as long as the output takes nothing. POSIX waits in poll, so that Stop
  // ends the wait; Windows writes in one blocking call, which Stop cannot end.
  Result Write(std::string_view Text);

  // Any thread: the write under way (POSIX) and every later one return Stopped.
  void Stop();

 private:
  struct Waker;
  std::unique_ptr<Waker> FWaker;
};

// After the smartcard object is freed: lets a console that is being closed go on closing.
void ConsoleDone();

// Says where a missing PC/SC resource manager comes from on this platform.
const char *NoResourceManagerHint();

}  // namespace kxcard
