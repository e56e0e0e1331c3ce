// What a host of the shipped library does the same on every platform.
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "kxshipped.h"
#include "kxtest.h"

namespace kxtest::shipped {

IKX_Smartcard *NewSmartcard() {
  IKX_Smartcard *Card = nullptr;
  SmartcardExport()(&Card);
  if (!Card) throw std::runtime_error("the export made no smartcard object");
  return Card;
}

// On POSIX this ProcessMessages drives the loaded library's own queue, not that of the units
// linked into the test.
bool PumpUntil(const std::function<bool()> &Done, int MaxMs) { return kxtest::PumpUntil(Done, MaxMs, ProcessMessages); }

void PumpFor(int Ms) { kxtest::PumpFor(Ms, ProcessMessages); }

bool PumpUntilQuiet(int QuietMs, int MaxMs) { return kxtest::PumpUntilQuiet(QuietMs, MaxMs, ProcessMessages); }

// A null Text yields an empty string and no fault. Fault is written only on a mismatch, so the
// caller must clear it beforehand.
std::u16string BstrText(KX_BSTR Text, std::string *Fault) {
  if (!Text) return {};
  std::uint32_t Bytes;
  std::memcpy(&Bytes, reinterpret_cast<const char *>(Text) - sizeof Bytes, sizeof Bytes);
  std::u16string Out;
  for (std::size_t I = 0; Text[I]; ++I) Out += static_cast<char16_t>(Text[I]);
  if (!Fault) return Out;
  // The prefix counts bytes: "AB" needs 4. The copy stops at the first NUL, so a text with an
  // embedded one is also reported.
  if (Bytes != Out.size() * 2)
    *Fault = "BSTR length prefix " + std::to_string(Bytes) + " for " + std::to_string(Out.size()) + " code units";
  else if (Out.empty())
    *Fault = "empty text passed as an allocated BSTR";
  return Out;
}

}  // namespace kxtest::shipped
