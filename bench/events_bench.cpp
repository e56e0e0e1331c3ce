// The deferred event queue: draining queues of several sizes, and one tick at the head of a long one.
// Only ProcessEvent is timed (manual time); filling the queue is not.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "events/LX_Events.h"

namespace {

using TClock = std::chrono::steady_clock;

const std::u16string Readers[] = {u"Virtual PCD 00 00", u"Virtual PCD 00 01", u"ACS ACR122U PICC 00 00",
                                  u"Identiv uTrust 3700 F 00 00"};
const kx::TBytes ATR = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06,
                        0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};

// Counts deliveries, so that the slots are assigned and their calls are not optimised away.
struct TSink {
  std::size_t Delivered = 0;
  void Insert(const std::u16string &, const kx::TBytes &, const kx::TCardRead &) { ++Delivered; }
  void Other(const std::u16string &) { ++Delivered; }
  void Attach(kx::TPCSCEventList &List) {
    List.SetOnCardInsert(kx::TPCSCCardInsertProc::Bind<&TSink::Insert>(this));
    List.SetOnCardRemove(kx::TPCSCCardRemoveProc::Bind<&TSink::Other>(this));
    List.SetOnCardError(kx::TPCSCCardErrorProc::Bind<&TSink::Other>(this));
    List.SetOnReaderFound(kx::TPCSCReaderFoundProc::Bind<&TSink::Other>(this));
    List.SetOnReaderRemoved(kx::TPCSCReaderRemovedProc::Bind<&TSink::Other>(this));
  }
};

// Event I of a mix over every kind and a few readers, as a busy set of readers would queue them.
void QueueEvent(kx::TPCSCEventList &List, std::size_t I) {
  const std::u16string &Reader = Readers[I % std::size(Readers)];
  switch (I / std::size(Readers) % 5) {
    case 0: List.ReaderFoundAsync(nullptr, Reader); break;
    case 1: List.CardInsertedAsync(nullptr, Reader, ATR); break;
    case 2: List.CardRemovedAsync(nullptr, Reader); break;
    case 3: List.CardErrorAsync(nullptr, Reader); break;
    default: List.ReaderRemovedAsync(nullptr, Reader); break;
  }
}

double Seconds(TClock::time_point Start) { return std::chrono::duration<double>(TClock::now() - Start).count(); }

void BM_DrainQueue(benchmark::State &State) {
  const auto Events = static_cast<std::size_t>(State.range(0));
  kx::TPCSCEventList List;
  TSink Sink;
  Sink.Attach(List);
  for (auto _ : State) {
    for (std::size_t I = 0; I < Events; ++I) QueueEvent(List, I);
    const TClock::time_point Start = TClock::now();
    while (List.Count() != 0) List.ProcessEvent();
    State.SetIterationTime(Seconds(Start));
  }
  State.SetItemsProcessed(static_cast<std::int64_t>(State.iterations() * Events));
  benchmark::DoNotOptimize(Sink.Delivered);
}
BENCHMARK(BM_DrainQueue)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();

// Ticks taken in batches of 100 from a queue of 1100 to 1000 events, then refilled untimed, so the
// clock's own cost is spread over the batch.
void BM_TickAtHeadOf1000(benchmark::State &State) {
  constexpr std::size_t Batch = 100;
  kx::TPCSCEventList List;
  TSink Sink;
  Sink.Attach(List);
  std::size_t Next = 0;
  for (; Next < 1000; ++Next) QueueEvent(List, Next);
  for (auto _ : State) {
    for (std::size_t I = 0; I < Batch; ++I) QueueEvent(List, Next++);
    const TClock::time_point Start = TClock::now();
    for (std::size_t I = 0; I < Batch; ++I) List.ProcessEvent();
    State.SetIterationTime(Seconds(Start));
  }
  State.counters["per_tick"] = benchmark::Counter(Batch, benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(Sink.Delivered);
}
BENCHMARK(BM_TickAtHeadOf1000)->UseManualTime();

}  // namespace
