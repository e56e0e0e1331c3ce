// The records of the monitor's wait, and what both platforms' waits do after a reconciliation.
#include <algorithm>

#include "pcsc/LX_PCSCPnP.h"

namespace kx {

TReaderStates::TReaderStates() : FRecords(1) { PointRecords(); }

void TReaderStates::SetReaders(const TReaderNames &Names) {
  std::vector<TSCardReaderStateA> Records(1 + Names.size());
  Records[0] = FRecords[0];
  for (std::size_t I = 0; I < Names.size(); ++I) {
    const auto Known = std::find(FNames.begin(), FNames.end(), Names[I]);
    if (Known != FNames.end()) Records[I + 1] = FRecords[std::size_t(Known - FNames.begin()) + 1];
  }
  FRecords = std::move(Records);
  FNames = Names;
  PointRecords();
}

void TReaderStates::PointRecords() {
  FRecords[0].szReader = PNP_NOTIFICATION;
  for (std::size_t I = 0; I < FNames.size(); ++I) FRecords[I + 1].szReader = FNames[I].Pcsc.c_str();
}

TSCardReaderStateA *TReaderStates::Query(TPcscDword &Count) {
  const bool Full = FRecords.size() > STATUS_QUERY_MAX_RECORDS;
  // Unchanged unless the query says otherwise (it may leave the pseudo-reader out).
  FRecords[0].dwEventState = FRecords[0].dwCurrentState & ~SCARD_STATE_CHANGED;
  Count = static_cast<TPcscDword>(FRecords.size() - (Full ? 1 : 0));
  return FRecords.data() + (Full ? 1 : 0);
}

bool TReaderStates::CardChanged() const {
  return std::any_of(FRecords.begin() + 1, FRecords.end(),
                     [](const TSCardReaderStateA &Record) { return Record.dwEventState & SCARD_STATE_CHANGED; });
}

void TReaderStates::Acknowledge() {
  // All bits as returned: a resource manager compares the current state it is given with its own.
  for (TSCardReaderStateA &Record : FRecords) {
    Record.dwCurrentState = Record.dwEventState;
    Record.dwEventState &= ~SCARD_STATE_CHANGED;
  }
}

// Both platforms: the readers to watch, and on pcsc-lite what the next listing is compared with.
void TPCSCPnP::Reconciled(const TReaderNames &Readers, TReaderStates &States) {
  States.SetReaders(Readers);
  // The changed bit keeps the state from reading as SCARD_STATE_UNAWARE when there are no readers.
  States.PnP().dwCurrentState = WithReaderCount(SCARD_STATE_CHANGED, Readers.size());
  FLastReaders = Readers;
}

void TReaderStates::Forget() {
  for (TSCardReaderStateA &Record : FRecords) Record.dwCurrentState = Record.dwEventState = SCARD_STATE_UNAWARE;
}

}  // namespace kx
