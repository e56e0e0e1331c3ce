// What the reader manager's tests share: a way into the manager's handlers, so that a test can
// run a reconciliation or a card poll on its own thread without a monitor, and a log of what
// reaches the six host-facing slots.
#pragma once

#include <string>
#include <vector>

#include "readers/LX_PCSC.h"
#include "tests/fake/fake_world.h"

namespace kx {

class TPCSCTestAccess {
 public:
  // A reconciliation, and the found events that the first report of the new readers' cards
  // queues (the monitor's next wait), without the card checks.
  static void ReaderListChanged(TPCSC &Manager) {
    const TReaderWatch::TFlush Flush{*Manager.FWatch};
    TReaderNames Readers;
    Manager.FWatch->UpdateReaderList(Readers);
    Manager.FWatch->ReportFoundReaders();
  }
  // A card check as after a wait that saw every reader change: one status query from unaware
  // over every reader, on the manager's context.
  static void CheckCards(TPCSC &Manager) {
    TReaderNames Names;
    for (const auto &Entry : Manager.ReaderList()) Names.emplace_back(Entry.first);
    TReaderStates States;
    States.SetReaders(Names);
    TPcscDword Count = 0;
    TSCardReaderStateA *Records = States.Query(Count);
    Manager.FPCSCRaw->SCardGetStatusChange(Context(Manager), 0, Records, Count);
    Manager.FWatch->CheckCards(States);
  }
  static void ContextLost(TPCSC &Manager) { Manager.FWatch->ContextLost(); }
  static void DeliverAll(TPCSC &Manager) { Manager.FPCSCEventList->ProcessAllEvents(); }
  static std::size_t Queued(const TPCSC &Manager) { return Manager.FPCSCEventList->Count(); }
  static TPcscHandle Context(const TPCSC &Manager) { return Manager.FWatch->Context(); }
  static TOnCardInsertEvent CardInsertedAsync(const TPCSC &Manager) {
    return TOnCardInsertEvent::Bind<&TPCSCEventList::CardInsertedAsync>(Manager.FPCSCEventList.get());
  }
  static platform::TThreadControl Monitor(const TPCSC &Manager) { return *Manager.FReaderListControl; }
};

}  // namespace kx

namespace kxtest {

// Reader names in the tests are ASCII.
inline std::string Narrow(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

// One line per host-facing event, in the order they arrive: "found Reader A",
// "inserted Reader A [3B 8F]", and so on. An event for a reader the manager no longer knows
// is marked "(gone)".
class TEventLog {
 public:
  explicit TEventLog(kx::TPCSC &Manager) : FManager(Manager) {
    using kx::TOnReaderEvent;
    Manager.SetOnReaderFound(TOnReaderEvent::Bind<&TEventLog::ReaderFound>(this));
    Manager.SetOnReaderRemoved(TOnReaderEvent::Bind<&TEventLog::ReaderRemoved>(this));
    Manager.SetOnCardStateChanged(kx::TOnCardStateEvent::Bind<&TEventLog::CardStateChanged>(this));
    Manager.SetOnCardInserted(kx::TOnCardReadEvent::Bind<&TEventLog::CardInserted>(this));
    Manager.SetOnCardRemoved(TOnReaderEvent::Bind<&TEventLog::CardRemoved>(this));
    Manager.SetOnCardError(TOnReaderEvent::Bind<&TEventLog::CardError>(this));
  }

  std::vector<std::string> Lines;
  std::vector<kx::TBytes> ATRs;  // what each card-inserted event carried

  // Only the reader events, without the card events around them.
  std::vector<std::string> ReaderLines() const {
    std::vector<std::string> Result;
    for (const auto &Each : Lines)
      if (Each.rfind("found ", 0) == 0 || Each.rfind("removed ", 0) == 0) Result.push_back(Each);
    return Result;
  }
  bool Has(const std::string &Line) const {
    for (const auto &Each : Lines)
      if (Each == Line) return true;
    return false;
  }

 private:
  void Add(const char *What, kx::TObject *Sender, const std::u16string &Name, const std::string &Extra = "") {
    std::string Line = std::string(What) + " " + Narrow(Name) + Extra;
    if (Sender != &FManager) Line += " (foreign sender)";
    if (!FManager.KnowsReader(Name)) Line += " (gone)";
    Lines.push_back(Line);
  }
  void ReaderFound(kx::TObject *Sender, const std::u16string &Name) { Add("found", Sender, Name); }
  void ReaderRemoved(kx::TObject *Sender, const std::u16string &Name) { Add("removed", Sender, Name); }
  void CardStateChanged(kx::TObject *Sender, const std::u16string &Name, kx::TCardState) { Add("state", Sender, Name); }
  void CardInserted(kx::TObject *Sender, const std::u16string &Name, const kx::TBytes &ATR, const kx::TCardRead &) {
    ATRs.push_back(ATR);
    Add("inserted", Sender, Name, " [" + Narrow(kx::BytesToHexString(ATR)) + "]");
  }
  void CardRemoved(kx::TObject *Sender, const std::u16string &Name) { Add("card removed", Sender, Name); }
  void CardError(kx::TObject *Sender, const std::u16string &Name) { Add("card error", Sender, Name); }

  kx::TPCSC &FManager;
};

// The calls of the fake's log made on one handle (a context or a card).
inline std::vector<kx::fake::FakeCall> CallsOn(const kx::fake::FakeWorld &World, std::uint64_t Handle) {
  std::vector<kx::fake::FakeCall> Result;
  for (auto &Call : World.Calls())
    if (Call.Handle == Handle) Result.push_back(Call);
  return Result;
}

}  // namespace kxtest
