#include "kx_host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace kx::test {

namespace {

#if defined(_WIN32)
void *LoadShipped() {
  // Beside the test program, where the build copies it.
  HMODULE Library = LoadLibraryA(KX_SMARTCARD_FILE);
  return Library ? reinterpret_cast<void *>(GetProcAddress(Library, "KX_SmartcardIntf")) : nullptr;
}

// Dispatches what is there, then waits up to TimeoutMs for more.
void DispatchOnce(DWORD TimeoutMs) {
  MSG Msg;
  if (!PeekMessageW(&Msg, nullptr, 0, 0, PM_NOREMOVE))
    MsgWaitForMultipleObjectsEx(0, nullptr, TimeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  while (PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&Msg);
    DispatchMessageW(&Msg);
  }
}
#else
using TProcessMessages = int (*)(int TimeoutMs);
TProcessMessages ProcessMessages = nullptr;

void *LoadShipped() {
  void *Library = dlopen(KX_SMARTCARD_FILE, RTLD_NOW | RTLD_LOCAL);
  if (!Library) return nullptr;
  ProcessMessages = reinterpret_cast<TProcessMessages>(dlsym(Library, "KX_ProcessMessages"));
  return ProcessMessages ? dlsym(Library, "KX_SmartcardIntf") : nullptr;
}

void DispatchOnce(int TimeoutMs) { ProcessMessages(TimeoutMs); }
#endif

using TClock = std::chrono::steady_clock;

}  // namespace

TExport SmartcardExport() {
  static void *const Export = LoadShipped();
  if (!Export) throw std::runtime_error("cannot load " KX_SMARTCARD_FILE);
  return reinterpret_cast<TExport>(Export);
}

void Pump(int Milliseconds) {
  const auto End = TClock::now() + std::chrono::milliseconds(Milliseconds);
  for (auto Now = TClock::now(); Now < End; Now = TClock::now())
    DispatchOnce(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(End - Now).count()) + 1);
}

bool PumpUntil(const std::function<bool()> &Done, int TimeoutMs) {
  const auto End = TClock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!Done()) {
    if (TClock::now() >= End) return false;
    DispatchOnce(10);
  }
  return true;
}

std::u16string BstrText(KX_BSTR Text, std::string *Fault) {
  if (!Text) return {};
  std::uint32_t Bytes;
  std::memcpy(&Bytes, reinterpret_cast<const char *>(Text) - sizeof Bytes, sizeof Bytes);
  std::u16string Out;
  for (std::size_t I = 0; Text[I]; ++I) Out += static_cast<char16_t>(Text[I]);
  if (Bytes != Out.size() * 2)
    *Fault = "BSTR length prefix " + std::to_string(Bytes) + " for " + std::to_string(Out.size()) + " code units";
  else if (Out.empty())
    *Fault = "empty text passed as an allocated BSTR";
  return Out;
}

bool THostRecorder::HasLine(const std::u16string &Line) const {
  return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
}

int THostRecorder::Find(const std::vector<std::u16string> &Block, std::size_t From) const {
  for (std::size_t I = From; I + Block.size() <= Events.size(); ++I)
    if (std::equal(Block.begin(), Block.end(), Events.begin() + I)) return static_cast<int>(I);
  return -1;
}

::testing::AssertionResult THostRecorder::Arrives(const std::vector<std::u16string> &Block, std::size_t From,
                                                  int TimeoutMs) const {
  if (PumpUntil([&] { return Find(Block, From) >= 0; }, TimeoutMs)) return ::testing::AssertionSuccess();
  const std::vector<std::u16string> Since(Events.begin() + std::min(From, Events.size()), Events.end());
  return ::testing::AssertionFailure() << ::testing::PrintToString(Block) << " did not arrive; the events were "
                                       << ::testing::PrintToString(Since);
}

void KX_REGISTER THostRecorder::OnLog(void *Data, KX_BSTR aSender, KX_BSTR aMsg) {
  auto *Self = static_cast<THostRecorder *>(Data);
  std::string Fault;
  if (BstrText(aSender, &Fault) != u"TSmartcard") Fault += " sender is not TSmartcard";
  Self->Lines.push_back(BstrText(aMsg, &Fault));
  Self->Events.push_back(Self->Lines.back());
  if (!Fault.empty()) Self->Faults.push_back("log line " + std::to_string(Self->Lines.size()) + ": " + Fault);
  if (!Self->RaiseOn.empty() && Self->Lines.back() == Self->RaiseOn) {
    Self->RaiseOn.clear();
    throw std::runtime_error("the host's log callback raised");
  }
  // A copy: what the host does may record more events.
  if (Self->OnEvent) Self->OnEvent(std::u16string(Self->Events.back()));
}

void KX_REGISTER THostRecorder::OnCardID(void *Data, KX_BSTR aCardID) {
  auto *Self = static_cast<THostRecorder *>(Data);
  std::string Fault;
  Self->CardIDs.push_back(BstrText(aCardID, &Fault));
  Self->Events.push_back(CardIDEvent(Self->CardIDs.back()));
  if (!Fault.empty()) Self->Faults.push_back("card ID " + std::to_string(Self->CardIDs.size()) + ": " + Fault);
  // A copy: what the host does may record more events.
  if (Self->OnEvent) Self->OnEvent(std::u16string(Self->Events.back()));
}

THostSmartcard::THostSmartcard() { SmartcardExport()(&FIntf); }

THostSmartcard::~THostSmartcard() { Free(); }

void THostSmartcard::Install(THostRecorder &Recorder) {
  FIntf->lpVtbl->SetLogCallback(FIntf, Recorder.LogCallback());
  FIntf->lpVtbl->SetCardIDCallback(FIntf, Recorder.CardIDCallback());
}

void THostSmartcard::Start() { FIntf->lpVtbl->Start(FIntf); }

void THostSmartcard::Free() {
  if (FIntf) FIntf->lpVtbl->Free(FIntf);
  FIntf = nullptr;
}

}  // namespace kx::test
