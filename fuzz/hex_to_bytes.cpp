// HexStringToBytes on any text: the byte count follows from the hex digits alone, and the result
// survives a trip through its hex text form.
#include "fuzz/fuzz_input.h"
#include "tools/LX_Tools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  using namespace kx;
  const std::u16string Text = fuzz::DecodeText(Data, Size);
  std::size_t Digits = 0;
  for (char16_t C : Text)
    Digits += (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F') || (C >= u'a' && C <= u'f');
  const TBytes Bytes = HexStringToBytes(Text);
  fuzz::Check(Bytes.size() == (Digits + 1) / 2, "one byte per two hex digits, rounded up");
  fuzz::Check(HexStringToBytes(BytesToHexString(Bytes)) == Bytes, "result survives its hex text form");
  return 0;
}
