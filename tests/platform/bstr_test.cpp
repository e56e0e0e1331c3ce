// BSTRs as the host receives them.
#include "platform/bstr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kx::platform {
namespace {

// Checks the memory layout of BSTRs by reading the four-byte length stored just before the text,
// copied out with memcpy so that alignment does not matter.
std::uint32_t BytePrefix(KX_BSTR Bstr) {
  std::uint32_t Bytes;
  std::memcpy(&Bytes, reinterpret_cast<const unsigned char *>(Bstr) - sizeof Bytes, sizeof Bytes);
  return Bytes;
}

TEST(BstrTest, ByteLengthBeforeTheTextAndNulAfterIt) {
  for (const std::u16string &Text : {std::u16string(u"A"), std::u16string(u"TSmartcard"),
                                    std::u16string(u"\u00c4\u20ac\U0001F4B3"), std::u16string(u"a\0b", 3)}) {
    TBstr Bstr(Text);
    ASSERT_NE(Bstr.Get(), nullptr);
    // Bytes, not units, without the terminator: "a\0b" gives 6.
    EXPECT_EQ(BytePrefix(Bstr.Get()), Text.size() * 2);
    EXPECT_EQ(std::memcmp(Bstr.Get(), Text.data(), Text.size() * 2), 0);
    EXPECT_EQ(Bstr.Get()[Text.size()], 0);
  }
}

TEST(BstrTest, EmptyTextIsNull) {
  TBstr Bstr(u"");
  EXPECT_EQ(Bstr.Get(), nullptr);
  // Null is what empty text yields, so freeing it must do nothing.
  FreeBstr(nullptr);
}

TEST(BstrTest, AllocatedWithoutTextIsZeroed) {
  KX_BSTR Bstr = AllocBstr(nullptr, 3);
  EXPECT_EQ(BytePrefix(Bstr), 6u);
  // Index 3 is the terminator, beyond the three units counted.
  for (int I = 0; I <= 3; ++I) EXPECT_EQ(Bstr[I], 0);
  FreeBstr(Bstr);
}

}  // namespace
}  // namespace kx::platform
