// kx_bench_lifecycle RUNS: start and stop of the shipped library as a host sees them, on the
// resource manager the environment names (the testbed's pcscd). Each run makes a smartcard
// object, starts it, waits for the first "New reader found" line, lets it run for 300 to 400 ms
// (so that Free meets the monitor at a different point of its poll period each time) and frees
// it. One line per run, times in milliseconds:
//   run I start_call X first_reader Y free Z
// start_call: the export, both callback installations and Start; first_reader: from the export
// call to that line; free: the Free call. A run without a reader line prints "first_reader none"
// and the program exits 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "tests/support/kxshipped.h"

namespace {

using TClock = std::chrono::steady_clock;
namespace shipped = kxtest::shipped;

struct TRun {
  std::optional<TClock::time_point> FirstReader;
};

void KX_REGISTER OnLog(void *Data, KX_BSTR, KX_BSTR Message) {
  auto &Run = *static_cast<TRun *>(Data);
  if (!Run.FirstReader && shipped::BstrText(Message).starts_with(u"New reader found")) Run.FirstReader = TClock::now();
}

void KX_REGISTER OnCardId(void *, KX_BSTR) {}

double Ms(TClock::time_point From, TClock::time_point To) {
  return std::chrono::duration<double, std::milli>(To - From).count();
}

bool MeasureRun(int Index) {
  TRun Run;
  const auto Called = TClock::now();
  IKX_Smartcard *Card = shipped::NewSmartcard();
  Card->lpVtbl->SetLogCallback(Card, TLogCallback{&OnLog, &Run});
  Card->lpVtbl->SetCardIDCallback(Card, TCardIDCallback{&OnCardId, nullptr});
  Card->lpVtbl->Start(Card);
  const auto Started = TClock::now();
  shipped::PumpUntil([&Run] { return Run.FirstReader.has_value(); }, 5000);
  shipped::PumpFor(300 + Index * 37 % 100);
  const auto Freeing = TClock::now();
  Card->lpVtbl->Free(Card);
  const auto Freed = TClock::now();

  std::printf("run %d start_call %.3f first_reader ", Index, Ms(Called, Started));
  if (Run.FirstReader)
    std::printf("%.3f", Ms(Called, *Run.FirstReader));
  else
    std::printf("none");
  std::printf(" free %.3f\n", Ms(Freeing, Freed));
  std::fflush(stdout);
  return Run.FirstReader.has_value();
}

}  // namespace

int main(int argc, char **argv) {
  const int Runs = argc > 1 ? std::atoi(argv[1]) : 0;
  if (argc != 2 || Runs <= 0) {
    std::fprintf(stderr, "usage: kx_bench_lifecycle RUNS\n");
    return 2;
  }
  try {
    shipped::SmartcardExport();  // loads it before the first run is timed
    bool AllFound = true;
    for (int I = 0; I < Runs; ++I) AllFound = MeasureRun(I) && AllFound;
    return AllFound ? 0 : 1;
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "kx_bench_lifecycle: %s\n", Error.what());
    return 1;
  }
}
