// Host-thread time of one poll period with 1, 8, 64 and 256 readers and no card, on the fake
// resource manager (run with LD_LIBRARY_PATH naming the fake's directory).
//
// BM_PollPeriod:     what the host thread runs per period: the card check the monitor hands
//                    over (one status query per reader) and one timer tick on an empty queue.
// BM_FakeAlone:      the fake's own share of that: the same status queries straight into it.
// BM_LivePollPeriod: the shipped library running on the fake, its monitor thread included;
//                    the host thread's CPU time (hand-overs, ticks, dispatch) divided by the
//                    poll periods that ran. For 64 and 256 readers the queue is still handing
//                    out the start-up events (reader found, card removed), one per tick.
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

void BM_PollPeriod(benchmark::State &State) {
  const int Readers = static_cast<int>(State.range(0));
  FakeWorld World;
  AddReaders(World, Readers);
  kx::TPCSC Manager;
  TPCSCTestAccess::ReaderListChanged(Manager);
  // The first check finds every reader empty and queues that; from then on nothing changes.
  TPCSCTestAccess::CheckCards(Manager);
  TPCSCTestAccess::DeliverAll(Manager);
  TLogTrimmer Trimmer(World, Readers);
  for (auto _ : State) {
    TPCSCTestAccess::CheckCards(Manager);
    Manager.ProcessEvent();
    Trimmer.Step(State);
  }
  CountReaders(State, Readers);
}
BENCHMARK(BM_PollPeriod)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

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
  std::vector<kx::TPcscText> Names;
  for (int I = 0; I < Readers; ++I) {
    const std::string Name = ReaderName(I);
    Names.push_back(kx::ToPcscText(std::u16string(Name.begin(), Name.end())));
  }
  TLogTrimmer Trimmer(World, Readers);
  for (auto _ : State) {
    for (const auto &Name : Names) {
      kx::TSCardReaderState Query{};
      Query.szReader = Name.c_str();
      Query.dwCurrentState = kx::SCARD_STATE_UNAWARE;
      benchmark::DoNotOptimize(Raw.SCardGetStatusChange(Context, kx::CARD_QUERY_TIMEOUT_MS, &Query, 1));
    }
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

// One iteration is a second of running; its time is the host thread's CPU time per poll
// period, counted by the status queries the fake saw (one per reader and period).
void BM_LivePollPeriod(benchmark::State &State) {
  const int Readers = static_cast<int>(State.range(0));
  FakeWorld World;
  AddReaders(World, Readers);
  IKX_Smartcard *Card = kxtest::shipped::NewSmartcard();
  Card->lpVtbl->SetLogCallback(Card, TLogCallback{&IgnoreLog, nullptr});
  Card->lpVtbl->SetCardIDCallback(Card, TCardIDCallback{&IgnoreCardId, nullptr});
  Card->lpVtbl->Start(Card);
  // The reader list is reconciled and every reader's details are read in the first period.
  kxtest::shipped::PumpFor(1000);
  int Polls = 0;
  for (auto _ : State) {
    World.ClearCalls();
    const double Start = ThreadCpuSeconds();
    kxtest::shipped::PumpFor(1000);
    const double Used = ThreadCpuSeconds() - Start;
    const int Periods = World.CallCount("SCardGetStatusChange") / Readers;
    Polls += Periods;
    State.SetIterationTime(Periods > 0 ? Used / Periods : Used);
  }
  Card->lpVtbl->Free(Card);
  State.counters["polls_per_s"] = benchmark::Counter(Polls, benchmark::Counter::kAvgIterations);
  CountReaders(State, Readers);
}
BENCHMARK(BM_LivePollPeriod)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
