// Recording a call, and handing the log over in the C layout of fake_ctl.h (fake_recorder.h).
#include "tests/fake/fake_recorder.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "tests/fake/fake_text.h"

namespace kx::fake::rm {

// Builds one record per call while the export describes it, moves it into the world's log, and
// later lends that log out as C structs. The chained setters all write to the same record, and
// Done must come last, because it moves the record away. Nothing here takes the lock: the world is
// touched on the strength of the one the caller already holds.
TCall::TCall(TLock &Lock, const char *Function, TPcscHandle Handle) : FLock(Lock) {
  FRecord.Function = Function;
  FRecord.Handle = Handle;
  FRecord.Thread = ThreadNumber();
}

void TCall::FreezeIfScripted() {
  // TakeRule uses the rule up before the wait, so the same call does not freeze again once thawed.
  // The wait lets the lock go, which leaves another thread free to thaw the service.
  if (!TakeRule(World().Freezes, FRecord.Function, FKind)) return;
  World().Frozen = true;
  FLock.WaitWhileFrozen();
}

TCall &TCall::Reader(const std::string &Name) {
  FRecord.Reader = Name;
  return *this;
}

TCall &TCall::Reader(const TPcscChar *Name) { return Name ? Reader(ToUtf8(Name)) : *this; }

TCall &TCall::Arg(const char *Name, std::uint64_t Value) {
  FRecord.Args.emplace_back(Name, Value);
  return *this;
}

TCall &TCall::Data(const std::uint8_t *Bytes, std::size_t Count) {
  FRecord.Data = BytesOf(Bytes, Count);
  return *this;
}

TCall &TCall::Kind(const char *Kind) {
  FKind = Kind;
  return *this;
}

TPcscLong TCall::Done(TPcscResult Result) {
  FRecord.Result = Result;
  World().Log.push_back(std::move(FRecord));
  return static_cast<TPcscLong>(Result);
}

void VisitLog(FakeCtl_CallVisitor Visit, void *Context) {
  std::vector<FakeCtl_Arg> Args;
  for (const TRecord &Record : World().Log) {
    Args.clear();
    // Name and the other pointers are borrowed from the record and from Args, which is refilled
    // for the next record, so a visitor must copy what it wants to keep.
    for (const auto &[Name, Value] : Record.Args) Args.push_back(FakeCtl_Arg{Name.c_str(), Value});
    const FakeCtl_Call Call{Record.Function.c_str(),
                            static_cast<uint64_t>(Record.Handle),
                            Record.Result,
                            Record.Reader.c_str(),
                            Record.Data.data(),
                            static_cast<uint32_t>(Record.Data.size()),
                            Args.data(),
                            static_cast<uint32_t>(Args.size()),
                            Record.Thread};
    Visit(Context, &Call);
  }
}

std::int32_t CountLog(const char *Function) {
  const std::string Name = Function ? Function : "";
  auto &Log = World().Log;
  return static_cast<std::int32_t>(
      std::count_if(Log.begin(), Log.end(), [&](const TRecord &Record) { return Record.Function == Name; }));
}

}  // namespace kx::fake::rm
