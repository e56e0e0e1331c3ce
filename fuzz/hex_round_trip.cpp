// HexStringToBytes(BytesToHexString(B)) == B for every byte string, and the text has the 3n - 1 form.
#include "fuzz/fuzz_input.h"
#include "tools/LX_Tools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  using namespace kx;
  const TBytes Bytes(Data, Data + Size);
  const std::u16string Text = BytesToHexString(Bytes);
  fuzz::Check(Text.size() == (Size ? 3 * Size - 1 : 0), "3n - 1 characters");
  for (std::size_t I = 2; I < Text.size(); I += 3) fuzz::Check(Text[I] == u' ', "one blank between bytes");
  fuzz::Check(HexStringToBytes(Text) == Bytes, "round trip gives the bytes back");
  return 0;
}
