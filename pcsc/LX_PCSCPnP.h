// The monitor thread's status query of the plug-and-play pseudo-reader.
//
// Windows answers a non-blocking query of "\\?PNP?\Notification" itself. pcsc-lite serves that
// pseudo-reader to blocking waits only and times every non-blocking query out, so a monitor that
// asked it literally would never see a reader. There the answer is made from the reader list: a
// list that differs from the one last seen or reconciled counts as a change, reported as Windows
// reports it.
#pragma once

#include <cstddef>

#include "pcsc/LX_PCSCDef.h"
#include "pcsc/LX_PCSCRaw.h"
#include "tools/LX_Tools.h"

namespace kx {

// The pseudo-reader's State with Count readers. Windows keeps the reader count in the upper word
// and compares a query's current state with it; the answer made on pcsc-lite does the same.
inline TPcscDword WithReaderCount(TPcscDword State, std::size_t Count) {
  return (State & 0xFFFF) | (static_cast<TPcscDword>(Count) << 16);
}

// Belongs to one monitor thread; keeps what that thread's queries have seen.
class TPCSCPnP {
 public:
  // One query of State (the pseudo-reader) on hContext, without waiting. SCARD_S_SUCCESS with
  // State.dwEventState set (reader count in the upper 16 bits) when the reader set differs from
  // State.dwCurrentState, as it always does from SCARD_STATE_UNAWARE; SCARD_E_TIMEOUT when it is
  // the same; otherwise the resource manager's own failure, a lost context among them.
  TPcscResult GetStatusChange(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TSCardReaderStateA &State);
  // Makes Readers, the reader set as the monitor's owner now knows it, what the next query of
  // State is compared with, in place of what the last query saw.
  void Reconciled(const TStringList &Readers, TSCardReaderStateA &State);

 private:
  // pcsc-lite: the readers the next query is compared with. Unused where the resource manager
  // answers the query itself.
  TStringList FLastReaders;
};

}  // namespace kx
