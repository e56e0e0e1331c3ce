// The call recorder: every PC/SC export (fake_pcsc.cpp) describes its call to a TCall, argument
// by argument, which runs the call's work unless a scripted failure (FailCalls) takes its place
// (a scripted freeze, FreezeAtCall, holds it first)
// and then puts the call, scripted failures included, in the world's log as a TRecord. The log
// reaches fake_world.cpp record by record, in the C layout of fake_ctl.h (FakeCtl_VisitCalls).
#pragma once

#include <cstdint>
#include <string>

#include "pcsc/LX_PCSCDef.h"
#include "tests/fake/fake_ctl.h"
#include "tests/fake/fake_state.h"

namespace kx::fake::rm {

// One call, recorded while the world's lock is held. Names of values follow fake_world.h:
// pointers are recorded as set or not (Set), values read back from the caller's variables
// after the call as Out, in/out lengths as Name before and Name.out after.
class TCall {
 public:
  // Lock: the call's own, held from before this to after Done.
  TCall(TLock &Lock, const char *Function, TPcscHandle Handle);

  TCall &Reader(const std::string &Name);
  TCall &Reader(const TPcscChar *Name);  // nothing for a null name
  TCall &Arg(const char *Name, std::uint64_t Value);
  TCall &Set(const char *Name, const void *Pointer) { return Arg(Name, Pointer != nullptr); }
  template <typename T>
  TCall &Out(const char *Name, const T *Pointer) {
    return Arg(Name, Pointer ? static_cast<std::uint64_t>(*Pointer) : 0);
  }
  TCall &Data(const std::uint8_t *Bytes, std::size_t Count);
  // Which of a function's calls this is, for a rule "Function:Kind" ("SCardListReaders:size").
  TCall &Kind(const char *Kind);

  // Runs the call's work unless a scripted failure takes its place; a scripted freeze first
  // freezes the service and waits until it is thawed.
  template <typename TWork>
  TPcscResult Run(TWork &&Work) {
    FreezeIfScripted();
    if (auto Scripted = TakeRule(World().Rules, FRecord.Function, FKind)) return *Scripted;
    return Work();
  }
  // Logs the call with its result, which the export returns.
  TPcscLong Done(TPcscResult Result);

 private:
  void FreezeIfScripted();

  TLock &FLock;
  TRecord FRecord;
  const char *FKind = nullptr;
};

// Hands every logged call to Visit, in order, in the C layout of fake_ctl.h.
void VisitLog(FakeCtl_CallVisitor Visit, void *Context);
// How many logged calls Function made.
std::int32_t CountLog(const char *Function);

}  // namespace kx::fake::rm
