// Test helpers for code that needs the host thread's message loop.
//
// PumpMessages(TimeoutMs): dispatches the calling thread's messages: everything pending, after
//   waiting up to TimeoutMs for the first (0: no wait, -1: no limit). Returns how many
//   dispatches ran (Windows: messages dispatched; POSIX: ticks and hand-overs run, as
//   the platform's ProcessMessages counts them).
// PumpUntil(Predicate, MaxMs, Dispatch): pumps until Predicate holds or MaxMs have passed;
//   returns Predicate's last answer. PumpFor(Ms, Dispatch): pumps for Ms whatever comes. Both
//   run PumpMessages unless given another TDispatch (kxshipped.h: the shipped library's), and
//   raise std::runtime_error when it fails.
// PumpUntilQuiet(QuietMs, MaxMs, Dispatch): pumps until QuietMs go by without a dispatch, so
//   that whatever was posted has run and no timer of the thread that is enabled with a shorter
//   interval is left; false if that did not happen within MaxMs. What tests of absence wait for.
// TErrorReportCapture: while it exists, collects what the platform's error report receives
//   (POSIX: stderr; Windows: OutputDebugString), for tests of errors that must be reported.
#pragma once

#include <functional>
#include <string>

namespace kxtest {

// PumpMessages's contract: returns how many dispatches ran, or -1.
using TDispatch = int (*)(int TimeoutMs);

int PumpMessages(int TimeoutMs);
bool PumpUntil(const std::function<bool()> &Predicate, int MaxMs, TDispatch Dispatch = PumpMessages);
void PumpFor(int Ms, TDispatch Dispatch = PumpMessages);
bool PumpUntilQuiet(int QuietMs, int MaxMs = 10000, TDispatch Dispatch = PumpMessages);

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
