// OLE automation strings for the text arguments of the host callbacks: a 32-bit byte length
// stored just before the first UTF-16 code unit, and a NUL after the last. Empty text is null.
#pragma once

#include <cstdint>
#include <string>

#include "host/uKX_SmartcardIntf.h"

namespace kx::platform {

// Windows: SysAllocStringLen / SysFreeString of oleaut32; elsewhere an allocation of the same layout.
// AllocBstr copies Length code units (zeros when Text is null) and raises std::bad_alloc when it
// cannot allocate, so a failure never turns into an empty text. FreeBstr accepts null.
KX_BSTR AllocBstr(const char16_t *Text, std::uint32_t Length);
void FreeBstr(KX_BSTR Bstr);

// One BSTR for the duration of one callback: made from the text, freed when it goes out of
// scope, also when the callback raised an error.
class TBstr {
 public:
  explicit TBstr(const std::u16string &Text)
      : FBstr(Text.empty() ? nullptr : AllocBstr(Text.data(), static_cast<std::uint32_t>(Text.size()))) {}
  ~TBstr() { FreeBstr(FBstr); }
  TBstr(const TBstr &) = delete;
  TBstr &operator=(const TBstr &) = delete;
  KX_BSTR Get() const { return FBstr; }

 private:
  KX_BSTR FBstr;
};

}  // namespace kx::platform
