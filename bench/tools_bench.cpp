// Hex text of a 36-byte ATR, both ways.
#include <benchmark/benchmark.h>

#include "tools/LX_Tools.h"

namespace {

kx::TBytes LongATR() {
  kx::TBytes ATR(36);
  // Each byte is cut to eight bits, so byte 7 is 59 + 203 = 262, stored as 6. The step is odd, so
  // no value repeats within 36 bytes.
  for (std::size_t I = 0; I < ATR.size(); ++I) ATR[I] = static_cast<std::uint8_t>(0x3B + 29 * I);
  return ATR;
}

void BM_BytesToHexString_ATR36(benchmark::State &State) {
  const kx::TBytes ATR = LongATR();
  for (auto _ : State) benchmark::DoNotOptimize(kx::BytesToHexString(ATR));
}
BENCHMARK(BM_BytesToHexString_ATR36);

void BM_HexStringToBytes_ATR36(benchmark::State &State) {
  // Built once outside the loop, so only the parsing is timed.
  const std::u16string Text = kx::BytesToHexString(LongATR());
  for (auto _ : State) benchmark::DoNotOptimize(kx::HexStringToBytes(Text));
}
BENCHMARK(BM_HexStringToBytes_ATR36);

}  // namespace
