// Win32 worker threads. The thread holds a reference to the module that contains this code
// and drops it with FreeLibraryAndExitThread, so a host may unload the library as soon as the
// thread has reported its end: the last instructions of the thread never run in freed memory.
#include <windows.h>

#include <memory>
#include <string>

#include "platform/internal.h"
#include "platform/thread.h"

namespace kx::platform::detail {

namespace {

struct TLaunch {
  void (*Body)(void *);
  void *Arg;
  HMODULE Module;
};

DWORD WINAPI ThreadProc(void *Param) {
  const TLaunch Launch = *static_cast<TLaunch *>(Param);
  delete static_cast<TLaunch *>(Param);
  Launch.Body(Launch.Arg);
  FreeLibraryAndExitThread(Launch.Module, 0);
}

}  // namespace

// After its body the thread still runs every library's thread-detach code, a host's run-time
// library among them (Free Pascal's frees the thread's variables there). A host that ends right
// after stopping the thread would race that code with its own shutdown, so its end is waited
// for on the thread's handle.
TThreadExitWait LaunchThread(void (*Body)(void *), void *Arg) {
  auto Launch = std::make_unique<TLaunch>(TLaunch{Body, Arg, nullptr});
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThreadProc),
                          &Launch->Module))
    throw EThreadError("Thread creation error: module reference " + std::to_string(GetLastError()));
  HANDLE Thread = CreateThread(nullptr, 0, &ThreadProc, Launch.get(), 0, nullptr);
  if (!Thread) {
    const DWORD Error = GetLastError();
    FreeLibrary(Launch->Module);
    throw EThreadError("Thread creation error: " + std::to_string(Error));
  }
  Launch.release();  // the thread's now
  const std::shared_ptr<void> Handle(Thread, &CloseHandle);
  return [Handle](std::uint32_t TimeoutMs) { return WaitForSingleObject(Handle.get(), TimeoutMs) == WAIT_OBJECT_0; };
}

}  // namespace kx::platform::detail
