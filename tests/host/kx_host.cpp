/*
 * Turns the library's log, card-ID and event-record callbacks into ordered text that a test can
 * search, and drives one smartcard object through its function table. The callbacks get the
 * recorder back through their Data pointer, append to Events and note malformed input in Faults
 * before OnEvent runs. Callbacks go in before Start, so that what Start logs is caught; Arrives
 * then dispatches until an expected block stands in Events. The recorder is handed over by
 * address, so it must stay in place while the object can still call it.
 */
#include "kx_host.h"

#include <algorithm>
#include <stdexcept>

namespace kx::test {

bool THostRecorder::HasLine(const std::u16string &Line) const {
  return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
}

int THostRecorder::Find(const std::vector<std::u16string> &Block, std::size_t From) const {
  // Adding on the left avoids unsigned wrap-around when Block is longer than Events. With 5 events
  // and a Block of 2, I = 3 is the last start tried; a From past the end gives -1.
  for (std::size_t I = From; I + Block.size() <= Events.size(); ++I)
    if (std::equal(Block.begin(), Block.end(), Events.begin() + I)) return static_cast<int>(I);
  return -1;
}

::testing::AssertionResult THostRecorder::Arrives(const std::vector<std::u16string> &Block, std::size_t From,
                                                  int TimeoutMs) const {
  if (PumpUntil([&] { return Find(Block, From) >= 0; }, TimeoutMs)) return ::testing::AssertionSuccess();
  // From may exceed the count of events, so it is clamped to keep the iterator in range.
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
    // Cleared before the throw, so the same message passes next time. The line is already recorded
    // by now, but OnEvent is not called for it.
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
  if (!Fault.empty()) Fault = "card ID " + std::to_string(Self->CardIDs.size()) + ": " + Fault;
  Self->Recorded(std::move(Fault));
}

std::u16string THostRecorder::Record(const char16_t *Kind, const std::u16string &Reader, const std::u16string &CardID,
                                     const std::u16string &ATR) {
  std::u16string Text = u"record: " + std::u16string(Kind) + u", " + Reader;
  if (!CardID.empty()) Text += u", " + CardID;
  if (!ATR.empty()) Text += u", ATR " + ATR;
  return Text;
}

void KX_REGISTER THostRecorder::OnRecord(void *Data, const KX_Event *Event) {
  static const char16_t *const Kinds[] = {u"?",          u"reader found", u"reader removed", u"card inserted",
                                          u"card ID",    u"card removed", u"card error"};
  auto *Self = static_cast<THostRecorder *>(Data);
  std::string Fault;
  if (Event->Size != sizeof(KX_Event)) Fault += " Size " + std::to_string(Event->Size);
  // Only a known Kind may index the table above; any other is recorded as "?" through slot 0 and
  // noted as a fault.
  const bool Known = Event->Kind >= KX_EVENT_READER_FOUND && Event->Kind <= KX_EVENT_CARD_ERROR;
  if (!Known) Fault += " Kind " + std::to_string(Event->Kind);
  if ((Event->ATR == nullptr) != (Event->ATRLength == 0)) Fault += " ATR and its length disagree";
  std::u16string ATR;
  for (std::uint32_t I = 0; I < Event->ATRLength; ++I) {
    static const char16_t Digits[] = u"0123456789ABCDEF";
    if (I) ATR += u' ';
    // High nibble first: bytes 0x3B, 0x8F become "3B 8F".
    ATR += Digits[Event->ATR[I] >> 4];
    ATR += Digits[Event->ATR[I] & 15];
  }
  const std::u16string Reader = BstrText(Event->Reader, &Fault);
  const std::u16string CardID = BstrText(Event->CardID, &Fault);
  ++Self->Records;
  Self->Events.push_back(Record(Kinds[Known ? Event->Kind : 0], Reader, CardID, ATR));
  if (!Fault.empty()) Fault = "record " + std::to_string(Self->Records) + ":" + Fault;
  Self->Recorded(std::move(Fault));
}

// Callers push their event first, since OnEvent is given Events.back(). The fault is stored before
// the hook runs, so the hook can already see it.
void THostRecorder::Recorded(std::string Fault) {
  if (!Fault.empty()) Faults.push_back(std::move(Fault));
  // A copy: what the host does may record more events.
  if (OnEvent) OnEvent(std::u16string(Events.back()));
}

THostSmartcard::THostSmartcard() : FIntf(kxtest::shipped::NewSmartcard()) {}

THostSmartcard::~THostSmartcard() { Free(); }

void THostSmartcard::Install(THostRecorder &Recorder) {
  FIntf->lpVtbl->SetLogCallback(FIntf, Recorder.LogCallback());
  FIntf->lpVtbl->SetCardIDCallback(FIntf, Recorder.CardIDCallback());
}

void THostSmartcard::InstallRecords(THostRecorder &Recorder) {
  Install(Recorder);
  if (EventCallbackExport()(FIntf, &THostRecorder::OnRecord, &Recorder) != 0)
    Recorder.Faults.push_back("KX_SetEventCallback refused a live object");
}

void THostSmartcard::Start() { FIntf->lpVtbl->Start(FIntf); }

void THostSmartcard::Free() {
  // Clearing the pointer makes a second call, such as the destructor's after an explicit Free, do
  // nothing. Install and Start dereference it unchecked and so must come before.
  if (FIntf) FIntf->lpVtbl->Free(FIntf);
  FIntf = nullptr;
}

}  // namespace kx::test
