// The monitor thread's wait for a change: one status query over the plug-and-play pseudo-reader
// and every known reader, which returns when a reader comes or goes or a card changes, and not
// otherwise.
//
// Windows answers the pseudo-reader itself, with the reader count in the upper 16 bits of its
// state. pcsc-lite 1.9.9 reports it only for a change during a query that waits, so there the
// reader list, listed before every wait, tells whether the reader set differs from the one last
// reconciled, and the wait is bounded so that a reader that came between the listing and the
// wait is found by the next listing.
#pragma once

#include <cstddef>
#include <vector>

#include "pcsc/LX_PCSCDef.h"
#include "pcsc/LX_PCSCList.h"
#include "pcsc/LX_PCSCRaw.h"
#include "platform/method.h"
#include "tools/LX_Tools.h"

namespace kx {

// The pseudo-reader's State with Count readers. Windows keeps the reader count in the upper word
// and compares a query's current state with it; the answer made on pcsc-lite does the same.
inline TPcscDword WithReaderCount(TPcscDword State, std::size_t Count) {
  return (State & 0xFFFF) | (static_cast<TPcscDword>(Count) << 16);
}

// The records of one wait: the pseudo-reader first, then one per watched reader. A record's
// current state is the state last acknowledged; after a wait that reported a change, a record
// whose event state carries SCARD_STATE_CHANGED is one that changed.
class TReaderStates {
 public:
  TReaderStates();
  TReaderStates(const TReaderStates &) = delete;
  TReaderStates &operator=(const TReaderStates &) = delete;

  // The readers to watch from now on: those watched already keep their state, new ones start
  // unaware, so the next wait reports them at once.
  void SetReaders(const TReaderNames &Names);
  std::size_t ReaderCount() const { return FNames.size(); }
  const std::u16string &ReaderName(std::size_t Index) const { return FNames[Index].Text; }
  const TSCardReaderStateA &Reader(std::size_t Index) const { return FRecords[Index + 1]; }
  TSCardReaderStateA &PnP() { return FRecords[0]; }
  // The records one query takes: every one, or on a resource manager that takes fewer (pcsc-lite
  // takes 16) the readers alone when they fill it.
  TSCardReaderStateA *Query(TPcscDword &Count);

  bool ReaderSetChanged() const { return (FRecords[0].dwEventState & SCARD_STATE_CHANGED) != 0; }
  bool CardChanged() const;
  // Makes every event state the current state and clears the change marks of the event states.
  void Acknowledge();
  // Back to unaware: the next wait reports the reader set and every reader as they are now.
  void Forget();

 private:
  void PointRecords();

  std::vector<TSCardReaderStateA> FRecords;
  TReaderNames FNames;  // the records point at their resource-manager text
};

// Whether the waiting thread has been asked to stop.
using TStopped = TMethod<bool()>;

// Belongs to one monitor thread; keeps what that thread's queries have seen.
class TPCSCPnP {
 public:
  // One wait on hContext over States, until a record differs from its current state or the reader
  // set differs from the one last reconciled (SCARD_S_SUCCESS, the changed records marked; the
  // pseudo-reader's mark means the reader set changed, as it always has from SCARD_STATE_UNAWARE),
  // Timeout ms passed (SCARD_E_TIMEOUT; pcsc-lite's wait is bounded anyway), SCardCancel on hContext ended it
  // (SCARD_E_CANCELLED), or the query failed (the resource manager's result, a lost context among
  // them). Where the wait lists the readers first, a Stopped that holds once they are listed
  // ends it there (SCARD_E_CANCELLED): the stop's wake came while the listing was held, and
  // nothing wakes the wait after it.
  TPcscResult WaitForChange(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TReaderStates &States,
                            TPcscDword Timeout = INFINITE_TIMEOUT, TStopped Stopped = {});
  // Where the wait lists the readers (pcsc-lite): true, with the readers the last wait listed in
  // Readers, so that the reconciliation takes them rather than list them again. Elsewhere false:
  // the reconciliation lists them.
  bool TakeListing(TReaderNames &Readers) const;
  // Makes Readers, the reader set as the monitor's owner now knows it, what the next wait watches
  // and compares with.
  void Reconciled(const TReaderNames &Readers, TReaderStates &States);
  // Without a context: waits for the card service's started event, looking at Stopped every
  // Slice ms, and answers true; false at once where there is no such event (pcsc-lite, a
  // winscard without it), for the caller to back off instead.
  static bool AwaitService(const TPCSCRaw &PCSCRaw, TStopped Stopped, std::uint32_t Slice);

 private:
  // pcsc-lite: the readers the next listing is compared with, the last listing, and the query.
  // Unused where the resource manager answers the pseudo-reader itself.
  TReaderNames FLastReaders;
  TReaderNames FListed;
  TReaderListQuery FList;
};

}  // namespace kx
