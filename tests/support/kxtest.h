// Test helpers for code that needs the host thread's message loop.
//
// PumpMessages(TimeoutMs): dispatches the calling thread's messages: everything pending, after
//   waiting up to TimeoutMs for the first (0: no wait, -1: no limit). Returns how many
//   dispatches ran (Windows: messages dispatched; POSIX: ticks and hand-overs run, as
//   the platform's ProcessMessages counts them).
// PumpUntil(Predicate, MaxMs): pumps until Predicate holds or MaxMs have passed; returns
//   Predicate's last answer. PumpFor(Ms): pumps for Ms whatever comes.
// TErrorReportCapture: while it exists, collects what the platform's error report receives
//   (POSIX: stderr; Windows: OutputDebugString), for tests of errors that must be reported.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace kxtest {

int PumpMessages(int TimeoutMs);
bool PumpUntil(const std::function<bool()> &Predicate, int MaxMs);
void PumpFor(int Ms);

class TErrorReportCapture {
 public:
  TErrorReportCapture();
  ~TErrorReportCapture();
  TErrorReportCapture(const TErrorReportCapture &) = delete;
  TErrorReportCapture &operator=(const TErrorReportCapture &) = delete;
  // Everything reported since the capture began.
  std::string Text();

 private:
  struct TImpl;
  TImpl *FImpl;
};

}  // namespace kxtest
