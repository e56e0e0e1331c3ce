#include <windows.h>

#include <atomic>
#include <cstdio>

#include "console.h"

namespace kxcard {

namespace {

constexpr UINT kInterruptMessage = WM_APP + 1;
constexpr UINT kStopMessage = WM_APP + 2;
constexpr DWORD kCloseGraceMs = 4000;

DWORD gHostThread = 0;
HANDLE gDone = nullptr;  // set once the smartcard object is freed

// Runs on a thread of its own: asks the host thread to end. For a closing console Windows ends
// the process when this returns, so it waits until the smartcard object is freed.
BOOL WINAPI OnConsoleControl(DWORD Type) {
  PostThreadMessageW(gHostThread, kInterruptMessage, 0, 0);
  if (Type == CTRL_CLOSE_EVENT || Type == CTRL_LOGOFF_EVENT || Type == CTRL_SHUTDOWN_EVENT) {
    WaitForSingleObject(gDone, kCloseGraceMs);
  }
  return TRUE;
}

}  // namespace

void PrepareConsole() {
  gHostThread = GetCurrentThreadId();
  gDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  MSG Msg;
  PeekMessageW(&Msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // gives the thread its queue now
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  SetConsoleOutputCP(CP_UTF8);
}

void EndAsBrokenPipe() {}

bool ToLocalAndUtc(std::time_t Moment, std::tm &Local, std::tm &Utc) {
  return localtime_s(&Local, &Moment) == 0 && gmtime_s(&Utc, &Moment) == 0;
}

LoopEnd RunMessageLoop(std::optional<std::chrono::milliseconds> Limit) {
  UINT_PTR Timer = 0;
  if (Limit) {
    Timer = SetTimer(nullptr, 0, static_cast<UINT>(Limit->count()), nullptr);
    if (Timer == 0) return LoopEnd::Failed;
  }
  LoopEnd End = LoopEnd::Failed;
  MSG Msg;
  for (;;) {
    const BOOL Got = GetMessageW(&Msg, nullptr, 0, 0);
    if (Got == 0) {
      End = LoopEnd::Stopped;
      break;
    }
    if (Got < 0) break;
    if (Msg.hwnd == nullptr && Msg.message == kStopMessage) {
      End = LoopEnd::Stopped;
      break;
    }
    if (Msg.hwnd == nullptr && Msg.message == kInterruptMessage) {
      End = LoopEnd::Interrupted;
      break;
    }
    if (Msg.hwnd == nullptr && Msg.message == WM_TIMER && Msg.wParam == Timer) {
      End = LoopEnd::TimedOut;
      break;
    }
    TranslateMessage(&Msg);
    DispatchMessageW(&Msg);
  }
  if (Timer != 0) KillTimer(nullptr, Timer);
  return End;
}

void StopMessageLoop() { PostQuitMessage(0); }

// Before the loop runs the message waits in the thread's queue, which PrepareConsole made.
void RequestStop() { PostThreadMessageW(gHostThread, kStopMessage, 0, 0); }

struct StandardOutput::Waker {
  std::atomic<bool> Stopped = false;
};

StandardOutput::StandardOutput() : FWaker(std::make_unique<Waker>()) {}

StandardOutput::~StandardOutput() = default;

StandardOutput::Result StandardOutput::Write(std::string_view Text) {
  if (FWaker->Stopped) return Result::Stopped;
  const bool Done = std::fwrite(Text.data(), 1, Text.size(), stdout) == Text.size() && std::fflush(stdout) == 0;
  return Done ? Result::Written : Result::Failed;
}

void StandardOutput::Stop() { FWaker->Stopped = true; }

void ConsoleDone() { SetEvent(gDone); }

const char *NoResourceManagerHint() { return "is the Smart Card service (SCardSvr) running?"; }

}  // namespace kxcard
