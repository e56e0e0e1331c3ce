// Helpers for hosts of the shipped library (the host tests, the benchmarks): the library loaded
// as a host loads it, from its file, and reached through its exports only.
//
// SmartcardExport(): KX_SmartcardIntf; the first call loads the library, which then stays
//   loaded for the rest of the process. NewSmartcard(): an object the export made.
// EventCallbackExport(): KX_SetEventCallback.
// ProcessMessages(TimeoutMs): the calling thread's messages as such a host runs them (POSIX:
//   the library's KX_ProcessMessages; Windows: the thread's window messages), a TDispatch of
//   kxtest.h. PumpUntil, PumpFor, PumpUntilQuiet: kxtest.h's, on ProcessMessages.
// BstrText(Text, Fault): the text of a BSTR from the library, NULL as empty.
// All raise std::runtime_error when the library or an export is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/uKX_SmartcardIntf.h"

namespace kxtest::shipped {

using TExport = void(KX_REGISTER *)(IKX_Smartcard **Result);
using TEventExport = std::int32_t(KX_REGISTER *)(IKX_Smartcard *Card, TEventCallbackCode Code, void *Data);

TExport SmartcardExport();
TEventExport EventCallbackExport();
IKX_Smartcard *NewSmartcard();

int ProcessMessages(int TimeoutMs);
// Dispatches until Done() holds or MaxMs passed; returns Done(). The default is long enough
// for any step of the library on a busy machine.
bool PumpUntil(const std::function<bool()> &Done, int MaxMs = 10000);
void PumpFor(int Ms);
bool PumpUntilQuiet(int QuietMs, int MaxMs = 10000);

// Checks the text against its length prefix: Fault, where given, names what was wrong (a
// prefix that disagrees with the text, an allocated empty text).
std::u16string BstrText(KX_BSTR Text, std::string *Fault = nullptr);

}  // namespace kxtest::shipped
