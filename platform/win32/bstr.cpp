// Win32 BSTRs: oleaut32's own allocator, which hosts free with SysFreeString too.
#include <windows.h>
#include <oleauto.h>

#include <cstring>
#include <new>

#include "platform/bstr.h"

namespace kx::platform {

static_assert(sizeof(OLECHAR) == sizeof(char16_t));

KX_BSTR AllocBstr(const char16_t *Text, std::uint32_t Length) {
  BSTR Bstr = SysAllocStringLen(reinterpret_cast<const OLECHAR *>(Text), Length);
  if (!Bstr) throw std::bad_alloc();
  if (!Text) std::memset(Bstr, 0, Length * sizeof(OLECHAR));
  return Bstr;
}

void FreeBstr(KX_BSTR Bstr) { SysFreeString(Bstr); }

}  // namespace kx::platform
