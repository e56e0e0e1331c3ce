// Windows: OutputDebugString as the error report, caught by a vectored handler when it raises
// DBG_PRINTEXCEPTION_C with the text.
#include <windows.h>

#include <mutex>

#include "kxtest.h"

namespace kxtest {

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
