// Win32 message loop: the host's own. The library owns one message-only window per host
// thread, made with the first timer or hand-over target of that thread and destroyed, with its
// window class, when the last is gone, so nothing in the system points into an unloaded library.
// Ticks are WM_TIMER of that window; a hand-over posts a private message to it.
#include <windows.h>

#include <map>
#include <stdexcept>
#include <string>

#include "platform/internal.h"

namespace kx::platform {

namespace {

// Private to the library's own window class.
constexpr UINT WM_KX_HANDOVER = WM_APP + 1;
constexpr UINT WM_KX_RELEASE = WM_APP + 2;  // a user let go on another thread

HINSTANCE ThisModule();

class TLoop final : public detail::THostQueue {
 public:
  static TLoop &Current();

  void AddUser() override { ++FUsers; }
  void ReleaseUser() override;

  UINT_PTR AddTimer(TTimer::TImpl *Timer);
  void RemoveTimer(UINT_PTR Id);
  void SetTimer(UINT_PTR Id, UINT Interval);
  void KillTimer(UINT_PTR Id) { ::KillTimer(FWindow, Id); }

 protected:
  void SetSignal(bool Runnable) override;

 private:
  TLoop();
  ~TLoop() override;
  static LRESULT CALLBACK WindowProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam);
  void Dispatch(UINT Msg, WPARAM WParam);
  void FreeIfUnused();

  std::wstring FClassName;
  HWND FWindow = nullptr;  // fixed for the loop's life, so other threads may post to it
  int FUsers = 0;          // host thread only, like everything below
  int FDispatchDepth = 0;
  std::map<UINT_PTR, TTimer::TImpl *> FTimers;
  UINT_PTR FNextTimerId = 1;
};

thread_local TLoop *CurrentLoop = nullptr;

HINSTANCE ThisModule() {
  HMODULE Module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &Module);
  return Module;
}

}  // namespace

struct TTimer::TImpl {
  TTimer &Owner;
  TLoop &Loop;
  const UINT_PTR Id;
  UINT Interval = 0;  // the period once the first tick, set apart from it, has come
  bool FirstApart = false;

  explicit TImpl(TTimer &Timer) : Owner(Timer), Loop(TLoop::Current()), Id(Loop.AddTimer(this)) {}
  ~TImpl() { Loop.RemoveTimer(Id); }
};

namespace {

TLoop::TLoop() : FClassName(L"KX_Smartcard.HostWindow." + std::to_wstring(GetCurrentThreadId())) {
  WNDCLASSEXW Class{};
  Class.cbSize = sizeof Class;
  Class.lpfnWndProc = &TLoop::WindowProc;
  Class.hInstance = ThisModule();
  Class.lpszClassName = FClassName.c_str();
  if (!RegisterClassExW(&Class)) throw std::runtime_error("KX_Smartcard: RegisterClassEx failed");
  FWindow = CreateWindowExW(0, FClassName.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Class.hInstance, nullptr);
  if (!FWindow) {
    UnregisterClassW(FClassName.c_str(), Class.hInstance);
    throw std::runtime_error("KX_Smartcard: CreateWindowEx failed");
  }
  SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

TLoop::~TLoop() {
  DestroyWindow(FWindow);
  UnregisterClassW(FClassName.c_str(), ThisModule());
}

TLoop &TLoop::Current() {
  if (!CurrentLoop) CurrentLoop = new TLoop();
  return *CurrentLoop;
}

void TLoop::ReleaseUser() {
  if (!OnHostThread()) {
    // The window belongs to the host thread: the release is made there, from the message.
    if (!PostMessageW(FWindow, WM_KX_RELEASE, 0, 0))
      detail::ReportError("KX_Smartcard: cannot post to the host thread's window");
    return;
  }
  --FUsers;
  FreeIfUnused();
}

void TLoop::FreeIfUnused() {
  // Not while a message of the window is being dispatched: the loop is still in use up the stack.
  if (FUsers > 0 || FDispatchDepth > 0) return;
  CurrentLoop = nullptr;
  delete this;
}

UINT_PTR TLoop::AddTimer(TTimer::TImpl *Timer) {
  const UINT_PTR Id = FNextTimerId++;
  FTimers.emplace(Id, Timer);
  AddUser();
  return Id;
}

void TLoop::RemoveTimer(UINT_PTR Id) {
  KillTimer(Id);
  FTimers.erase(Id);
  ReleaseUser();
}

void TLoop::SetTimer(UINT_PTR Id, UINT Interval) {
  if (!::SetTimer(FWindow, Id, Interval, nullptr)) throw std::runtime_error("KX_Smartcard: SetTimer failed");
}

void TLoop::SetSignal(bool Runnable) {
  // One message per change to runnable; the window procedure then runs every pending call.
  if (Runnable && !PostMessageW(FWindow, WM_KX_HANDOVER, 0, 0))
    detail::ReportError("KX_Smartcard: cannot post a hand-over to the host thread's window");
}

LRESULT CALLBACK TLoop::WindowProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
  auto *Loop = reinterpret_cast<TLoop *>(GetWindowLongPtrW(Window, GWLP_USERDATA));
  if (!Loop || (Msg != WM_TIMER && Msg != WM_KX_HANDOVER && Msg != WM_KX_RELEASE))
    return DefWindowProcW(Window, Msg, WParam, LParam);
  ++Loop->FDispatchDepth;
  // Nothing may unwind through the system's dispatch.
  try {
    Loop->Dispatch(Msg, WParam);
  } catch (...) {
    detail::ReportCurrentException("message dispatch");
  }
  --Loop->FDispatchDepth;
  Loop->FreeIfUnused();
  return 0;
}

void TLoop::Dispatch(UINT Msg, WPARAM WParam) {
  switch (Msg) {
    case WM_TIMER: {
      const auto It = FTimers.find(WParam);
      if (It == FTimers.end()) break;
      TTimer::TImpl &Timer = *It->second;
      if (Timer.FirstApart) {
        Timer.FirstApart = false;
        SetTimer(Timer.Id, Timer.Interval);
      }
      detail::RunTick(Timer.Owner);
      break;
    }
    case WM_KX_HANDOVER:
      RunPending();
      break;
    case WM_KX_RELEASE:
      --FUsers;
      break;
  }
}

}  // namespace

namespace detail {

THostQueue &CurrentHostQueue() { return TLoop::Current(); }

void UpdateTimer(TTimer::TImpl &Impl, std::uint32_t Interval, bool Enabled, std::uint32_t FirstDelay) {
  Impl.Loop.KillTimer(Impl.Id);
  Impl.Interval = Interval;
  Impl.FirstApart = false;
  if (!Enabled || Interval == 0) return;
  // SetTimer raises a shorter delay to USER_TIMER_MINIMUM (10 ms), the soonest a WM_TIMER comes.
  Impl.FirstApart = FirstDelay != Interval;
  Impl.Loop.SetTimer(Impl.Id, Impl.FirstApart ? FirstDelay : Interval);
}

}  // namespace detail

TTimer::TTimer() : FImpl(std::make_unique<TImpl>(*this)) {}

TTimer::~TTimer() = default;

}  // namespace kx::platform
