// Every period and bound the library waits on, in milliseconds. The shipped library waits
// these; a test resource manager may shorten them through an export of its own, which the
// binding looks up beside the resource manager's functions (TPCSCRaw::Periods). The real
// resource managers have no such export, and nothing a host sets reaches these values.
#pragma once

#include <cstdint>

#include "pcsc/LX_PCSCDef.h"

namespace kx {

// Plain fields only: a test resource manager fills it in across the module boundary.
struct TPeriods {
  std::uint32_t Tick = 100;         // the timer that delivers one queued event per tick
  std::uint32_t Retry = 100;        // after a failed wait, without a context, for a reader without one
  std::uint32_t Listing = 1000;     // pcsc-lite: the longest wait between two listings of the readers
  std::uint32_t StopWait = 1000;    // Free: the longest wait for the monitor to end
  std::uint32_t WakeEndWait = 100;  // Free: then for the thread that woke it
  std::uint32_t WakeRepeat = 20;    // the stop's wake of the monitor is repeated this often,
  std::uint32_t WakeBound = 1000;   // for at most this long
  std::uint32_t ContextWait = 900;  // the export: the longest wait for the manager's context
  std::uint32_t UncancellableWait = 100;  // without SCardCancel the monitor's wait is bounded
  std::uint32_t ReadRetryFirst = 100;     // a card that could not be read: the first back-off,
  std::uint32_t ReadRetryMost = 1000;     // doubled after each failure up to this
  std::uint32_t ServiceWaitMost = 1000;   // no service: the back-off from Retry, doubled up to this

  friend bool operator==(const TPeriods &, const TPeriods &) = default;
};

// The export of a test resource manager: it lowers the fields it wants shorter and leaves the
// others. A value above the shipped one, or 0, is not taken.
using TPeriodsHook = void(KX_WINAPI *)(TPeriods *Periods);
inline constexpr const char *PERIODS_HOOK_NAME = "KX_TestPeriods";

}  // namespace kx
