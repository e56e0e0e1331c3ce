// POSIX BSTRs: the OLE layout in an allocation of our own, a 32-bit byte length, the UTF-16
// code units, a NUL code unit.
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/bstr.h"

namespace kx::platform {

namespace {
constexpr std::size_t PrefixSize = sizeof(std::uint32_t);
}

KX_BSTR AllocBstr(const char16_t *Text, std::uint32_t Length) {
  // The byte length must fit its 32-bit prefix.
  if (Length > (UINT32_MAX - PrefixSize - sizeof(char16_t)) / sizeof(char16_t)) throw std::bad_alloc();
  const std::uint32_t Bytes = Length * sizeof(char16_t);
  auto *Block = static_cast<unsigned char *>(std::malloc(PrefixSize + Bytes + sizeof(char16_t)));
  if (!Block) throw std::bad_alloc();
  std::memcpy(Block, &Bytes, PrefixSize);
  auto *Chars = reinterpret_cast<KX_OLECHAR *>(Block + PrefixSize);
  if (Text)
    std::memcpy(Chars, Text, Bytes);
  else
    std::memset(Chars, 0, Bytes);
  Chars[Length] = 0;
  return Chars;
}

void FreeBstr(KX_BSTR Bstr) {
  if (Bstr) std::free(reinterpret_cast<unsigned char *>(Bstr) - PrefixSize);
}

}  // namespace kx::platform
