// The shipped library as a host of ours loads it: from its file, reached through its exports
// only, with the host thread's messages run by KX_ProcessMessages.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "uKX_SmartcardIntf.h"

namespace kxbench {

using TClock = std::chrono::steady_clock;

class TShippedLibrary {
 public:
  // Loads the file (the build's libKX_Smartcard.so by default) for the rest of the process, as
  // kxcard has it; throws std::runtime_error when it or an export is missing.
  explicit TShippedLibrary(const char *Path = KX_SHIPPED_LIBRARY);

  IKX_Smartcard *NewSmartcard() const;
  int ProcessMessages(int TimeoutMs) const { return FProcessMessages(TimeoutMs); }
  // Runs the calling thread's messages until Done() holds or Deadline passed; returns Done().
  bool PumpUntil(const std::function<bool()> &Done, TClock::time_point Deadline) const;
  void PumpFor(std::chrono::milliseconds Time) const;

 private:
  void(KX_REGISTER *FExport)(IKX_Smartcard **Result) = nullptr;
  int (*FProcessMessages)(int TimeoutMs) = nullptr;
};

// The text of a callback argument (UTF-16, length before the text; NULL is empty), as ASCII
// with anything else as '?': enough to recognise the library's lines.
std::string Narrow(KX_BSTR Text);

}  // namespace kxbench
