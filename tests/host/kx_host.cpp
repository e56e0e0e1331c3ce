#include "kx_host.h"

#include <algorithm>
#include <stdexcept>

namespace kx::test {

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

THostSmartcard::THostSmartcard() : FIntf(kxtest::shipped::NewSmartcard()) {}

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
