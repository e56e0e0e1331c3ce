// Windows: the thread's window messages, whichever copy of the library posted them (its units
// linked into a test or the shipped DLL).
#include <windows.h>

#include <chrono>

#include "kxtest.h"

namespace kxtest {

int PumpMessages(int TimeoutMs) {
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  for (;;) {
    int Count = 0;
    MSG Msg;
    while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&Msg);
      DispatchMessageW(&Msg);
      ++Count;
    }
    if (Count > 0 || TimeoutMs == 0) return Count;
    DWORD Wait = INFINITE;
    if (TimeoutMs > 0) {
      const auto Left =
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
      if (Left <= 0) return 0;
      Wait = static_cast<DWORD>(Left);
    }
    MsgWaitForMultipleObjectsEx(0, nullptr, Wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}

}  // namespace kxtest
