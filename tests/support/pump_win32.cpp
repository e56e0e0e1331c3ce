// Windows: the thread's window messages, and OutputDebugString as the error report, caught by
// a vectored handler when it raises DBG_PRINTEXCEPTION_C with the text.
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

namespace {

constexpr DWORD PrintException = 0x40010006;  // DBG_PRINTEXCEPTION_C: length, text
std::mutex CaptureMutex;
std::string Captured;

LONG CALLBACK CatchDebugString(EXCEPTION_POINTERS *Info) {
  const EXCEPTION_RECORD &Record = *Info->ExceptionRecord;
  if (Record.ExceptionCode == PrintException && Record.NumberParameters >= 2) {
    std::lock_guard Lock(CaptureMutex);
    Captured += reinterpret_cast<const char *>(Record.ExceptionInformation[1]);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

struct TErrorReportCapture::TImpl {
  void *Handler = nullptr;
};

TErrorReportCapture::TErrorReportCapture() : FImpl(new TImpl) {
  {
    std::lock_guard Lock(CaptureMutex);
    Captured.clear();
  }
  FImpl->Handler = AddVectoredExceptionHandler(1, &CatchDebugString);
}

TErrorReportCapture::~TErrorReportCapture() {
  RemoveVectoredExceptionHandler(FImpl->Handler);
  delete FImpl;
}

std::string TErrorReportCapture::Text() {
  std::lock_guard Lock(CaptureMutex);
  return Captured;
}

}  // namespace kxtest
