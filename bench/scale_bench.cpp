// The cost of readers, with 1, 8, 64 and 256 readers and no card, on the fake resource manager
// (run with LD_LIBRARY_PATH naming the fake's directory).
//
// BM_CardCheck:      what the monitor thread runs for a wait that reports every reader: the
//                    status query over all of them (one call) and the watch's card check.
// BM_FakeAlone:      the fake's own share of that: the same one status query straight into it.
// BM_LiveHostThread: the shipped library running on the fake, idle once its start-up events are
//                    delivered: the host thread's CPU time per second of running (the library
//                    wakes it only to deliver what its threads found, so this is about nothing).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "pcsc/LX_PCSCRaw.h"
#include "readers/LX_PCSC.h"
#include "tests/fake/fake_world.h"
#include "tests/manager/manager_support.h"
#include "tests/support/kxshipped.h"

namespace {

using kx::TPCSCTestAccess;
using kx::fake::FakeWorld;

std::string ReaderName(int Index) {
  char Name[32];
  std::snprintf(Name, sizeof Name, "Bench Reader %03d", Index);
  return Name;
}

void AddReaders(FakeWorld &World, int Count) {
  for (int I = 0; I < Count; ++I) World.AddReader(ReaderName(I));
}

// The fake logs every call: clear the log now and then, untimed, so it does not grow without end.
class TLogTrimmer {
 public:
  TLogTrimmer(FakeWorld &World, int CallsPerIteration)
      : FWorld(World), FEvery(std::max(1, 4096 / CallsPerIteration)) {}
  void Step(benchmark::State &State) {
    if (++FCount < FEvery) return;
    State.PauseTiming();
    FWorld.ClearCalls();
    FCount = 0;
    State.ResumeTiming();
  }

 private:
  FakeWorld &FWorld;
  int FEvery;
  int FCount = 0;
};

void CountReaders(benchmark::State &State, int Readers) {
  State.counters["per_reader"] =
      benchmark::Counter(Readers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CardCheck(benchmark::State &State) {
  const int Readers = static_cast<int>(State.range(0));
  FakeWorld World;
  AddReaders(World, Readers);
  kx::TPCSC Manager;
  TPCSCTestAccess::ReaderListChanged(Manager);
  // The first check finds every reader empty and queues that; from then on nothing changes.
  TPCSCTestAccess::CheckCards(Manager);
  TPCSCTestAccess::DeliverAll(Manager);
  TLogTrimmer Trimmer(World, 1);
  for (auto _ : State) {
    TPCSCTestAccess::CheckCards(Manager);
    Trimmer.Step(State);
  }
  CountReaders(State, Readers);
}
BENCHMARK(BM_CardCheck)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_FakeAlone(benchmark::State &State) {
  const int Readers = static_cast<int>(State.range(0));
  FakeWorld World;
  AddReaders(World, Readers);
  kx::TPCSCRaw Raw;
  kx::TPcscHandle Context = 0;
  if (!Raw.Initialize() || Raw.SCardEstablishContext(kx::SCARD_SCOPE_SYSTEM, nullptr, nullptr, &Context) != 0) {
    State.SkipWithError("the fake is not loaded");
    return;
  }
  kx::TReaderNames Names;
  for (int I = 0; I < Readers; ++I) {
    const std::string Name = ReaderName(I);
    Names.emplace_back(std::u16string(Name.begin(), Name.end()));
  }
  TLogTrimmer Trimmer(World, 1);
  for (auto _ : State) {
    kx::TReaderStates States;
    States.SetReaders(Names);
    kx::TPcscDword Count = 0;
    kx::TSCardReaderStateA *Records = States.Query(Count);
    benchmark::DoNotOptimize(Raw.SCardGetStatusChange(Context, 0, Records, Count));
    Trimmer.Step(State);
  }
  Raw.SCardReleaseContext(Context);
  CountReaders(State, Readers);
}
BENCHMARK(BM_FakeAlone)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

double ThreadCpuSeconds() {
  timespec Now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
  return static_cast<double>(Now.tv_sec) + static_cast<double>(Now.tv_nsec) / 1e9;
}

void KX_REGISTER IgnoreLog(void *, KX_BSTR, KX_BSTR) {}
void KX_REGISTER IgnoreCardId(void *, KX_BSTR) {}

// One iteration is a second of running, idle; its time is the host thread's CPU time in it.
void BM_LiveHostThread(benchmark::State &State) {
  const int Readers = static_cast<int>(State.range(0));
  FakeWorld World;
  AddReaders(World, Readers);
  IKX_Smartcard *Card = kxtest::shipped::NewSmartcard();
  Card->lpVtbl->SetLogCallback(Card, TLogCallback{&IgnoreLog, nullptr});
  Card->lpVtbl->SetCardIDCallback(Card, TCardIDCallback{&IgnoreCardId, nullptr});
  Card->lpVtbl->Start(Card);
  // The start-up events (reader found, card removed) go out four at a tick, at most ten ticks a
  // second: 256 readers take some seconds.
  kxtest::shipped::PumpUntilQuiet(500, 60000);
  for (auto _ : State) {
    const double Start = ThreadCpuSeconds();
    kxtest::shipped::PumpFor(1000);
    State.SetIterationTime(ThreadCpuSeconds() - Start);
  }
  Card->lpVtbl->Free(Card);
  CountReaders(State, Readers);
}
BENCHMARK(BM_LiveHostThread)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
