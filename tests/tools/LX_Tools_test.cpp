/*
 * Checks the hex conversions and the multi-string splitter against tables of inputs and expected
 * results, each table feeding one parameterized test. A round trip then ties the two hex
 * directions together over many lengths, and a plain test covers a missing output list. The
 * splitter's cases run on exactly sized heap copies and a list that already holds an entry, so
 * overruns and leftovers show up as well as wrong names.
 */
#include "tools/LX_Tools.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace kx {
namespace {

using namespace std::string_literals;

// Makes UTF-16 readable in failure messages. Everything beyond ASCII becomes '?', so two different
// texts can narrow to the same string; comparing narrowed text is sound only while the expected
// side is plain ASCII without '?'.
std::string Narrow(const std::u16string &Text) {
  std::string Result;
  for (char16_t C : Text) Result += C < 0x80 ? static_cast<char>(C) : '?';
  return Result;
}

// Serves both directions: Bytes is the input when formatting and the expected result when parsing.
struct THexCase {
  TBytes Bytes;
  std::u16string Text;
};

class BytesToHexStringTest : public testing::TestWithParam<THexCase> {};

TEST_P(BytesToHexStringTest, GivesUpperCaseDigitsWithOneBlankBetweenBytes) {
  EXPECT_EQ(Narrow(BytesToHexString(GetParam().Bytes)), Narrow(GetParam().Text));
}

INSTANTIATE_TEST_SUITE_P(Table, BytesToHexStringTest,
                         testing::Values(THexCase{{}, u""}, THexCase{{0x00}, u"00"},
                                         THexCase{{0x01, 0xAB, 0xFF}, u"01 AB FF"},
                                         THexCase{{0x0A, 0x0B}, u"0A 0B"}));

class HexStringToBytesTest : public testing::TestWithParam<THexCase> {};

TEST_P(HexStringToBytesTest, KeepsOnlyHexDigitsAndPairsThemFromTheRight) {
  EXPECT_EQ(HexStringToBytes(GetParam().Text), GetParam().Bytes) << Narrow(GetParam().Text);
}

// With an odd digit count the first byte takes one digit: "abc" has three, so filling starts at
// the low half of byte 0 and gives 0A BC. In "0x1F" only the x is dropped; its leading 0 still
// counts, hence 00 1F.
INSTANTIATE_TEST_SUITE_P(
    Table, HexStringToBytesTest,
    testing::Values(THexCase{{}, u""}, THexCase{{}, u"xyz"},
                    THexCase{{0xFF, 0xCA, 0x00, 0x00, 0x00}, u"FF CA 00 00 00"},
                    THexCase{{0xFF, 0xCA}, u"ff:ca"}, THexCase{{0x0A, 0xBC}, u"abc"},
                    THexCase{{0x00, 0x1F}, u"0x1F"}, THexCase{{0x01, 0x23}, u"1 2 3"},
                    THexCase{{0x01, 0xAB, 0xFF}, u"01 AB FF"},
                    // Control characters and everything beyond ASCII are dropped, including
                    // code units whose low byte is an ASCII digit or letter and full-width digits.
                    THexCase{{0x12}, u"\t1\r\n2\0"s}, THexCase{{0xAB}, u"\u0141a\u0161\u0130b\uFF11\u0661"},
                    THexCase{{0x0C, 0xDE}, u"c-d_e"}));

struct TCharCase {
  char16_t C;
  std::uint8_t Value;
};

class HexCharValueTest : public testing::TestWithParam<TCharCase> {};

TEST_P(HexCharValueTest, GivesDigitValueOr255) {
  EXPECT_EQ(HexCharValue(GetParam().C), GetParam().Value) << "U+" << std::hex << int(GetParam().C);
}

// The characters just outside the digit and letter ranges guard the comparisons' bounds. U+0141
// and U+0131 have the low bytes of 'A' and '1', so cutting the code unit to eight bits would
// wrongly accept them.
INSTANTIATE_TEST_SUITE_P(Table, HexCharValueTest,
                         testing::Values(TCharCase{u'7', 7}, TCharCase{u'b', 11}, TCharCase{u'B', 11},
                                         TCharCase{u'0', 0}, TCharCase{u'9', 9}, TCharCase{u'a', 10},
                                         TCharCase{u'F', 15}, TCharCase{u'f', 15}, TCharCase{u'g', 255},
                                         TCharCase{u'G', 255}, TCharCase{u' ', 255}, TCharCase{u'/', 255},
                                         TCharCase{u':', 255}, TCharCase{u'@', 255}, TCharCase{u'`', 255},
                                         TCharCase{u'\0', 255}, TCharCase{u'\u0141', 255},
                                         TCharCase{u'\u0131', 255}, TCharCase{u'\uFF21', 255}));

TEST(HexRoundTrip, EveryByteValueAndLengthSurvives) {
  for (std::size_t Length = 0; Length <= 300; ++Length) {
    TBytes Bytes(Length);
    // 37 is odd, so 256 successive indexes give 256 different bytes, and lengths from 256 up
    // contain every value. Length 3 gives 3, 40, 77, or "03 28 4D".
    for (std::size_t I = 0; I < Length; ++I) Bytes[I] = static_cast<std::uint8_t>(I * 37 + Length);
    const std::u16string Text = BytesToHexString(Bytes);
    // Two digits per byte plus a blank between neighbours: 3 bytes make 8 characters. Zero is
    // handled apart because the unsigned subtraction would wrap.
    ASSERT_EQ(Text.size(), Length ? 3 * Length - 1 : 0);
    ASSERT_EQ(HexStringToBytes(Text), Bytes) << Narrow(Text);
  }
}

struct TMultiStringCase {
  std::optional<std::u16string> Buffer;  // absent: a null pointer
  std::int32_t Count;
  bool Result;
  TStringList List;
};

class MultiStringToListTest : public testing::TestWithParam<TMultiStringCase> {};

TEST_P(MultiStringToListTest, SplitsNulSeparatedNames) {
  const TMultiStringCase &Case = GetParam();
  // A heap buffer of exactly the case's code units, so that AddressSanitizer sees any overrun.
  std::unique_ptr<char16_t[]> Buffer;
  // Without a case buffer the pointer stays null, which differs from an empty array.
  if (Case.Buffer) {
    Buffer = std::make_unique<char16_t[]>(Case.Buffer->size());
    Case.Buffer->copy(Buffer.get(), Case.Buffer->size());
  }
  // The old entry must vanish even when the call returns false, as the rejected cases expect an
  // empty list too.
  TStringList List{u"stale"};
  EXPECT_EQ(MultiStringToList(Buffer.get(), Case.Count, &List), Case.Result);
  EXPECT_EQ(List, Case.List);
}

// The s suffix keeps embedded NULs, where a bare literal would end at the first. Empty names are
// skipped, not taken as the end: "A\0\0B\0\0" gives A and B. From two units up, the last two
// counted must both be NUL, so "A\0" with count 2 fails. Repeated names and names differing only
// in case all stay, in order.
INSTANTIATE_TEST_SUITE_P(
    Table, MultiStringToListTest,
    testing::Values(TMultiStringCase{std::nullopt, 0, true, {}}, TMultiStringCase{std::nullopt, 7, true, {}},
                    TMultiStringCase{u"A\0B\0\0"s, 5, true, {u"A", u"B"}},
                    TMultiStringCase{u"A\0\0B\0\0"s, 6, true, {u"A", u"B"}},
                    TMultiStringCase{u"\0"s, 1, true, {}}, TMultiStringCase{u"A"s, 1, false, {}},
                    TMultiStringCase{u"A\0B"s, 3, false, {}}, TMultiStringCase{u"A\0B\0\0"s, 0, true, {}},
                    TMultiStringCase{u"\0\0"s, 2, true, {}}, TMultiStringCase{u"A\0"s, 2, false, {}},
                    TMultiStringCase{u"\0\0A\0\0"s, 5, true, {u"A"}},
                    // A count shorter than the buffer: only the counted code units are read.
                    TMultiStringCase{u"AB\0\0C\0\0"s, 4, true, {u"AB"}},
                    TMultiStringCase{u"Reader\0reader\0Reader\0\0"s, 22, true, {u"Reader", u"reader", u"Reader"}},
                    TMultiStringCase{u"A\0B\0\0"s, -1, false, {}}));

// The missing list decides first: a null buffer with count 0 succeeds when there is a list to
// empty.
TEST(MultiStringToList, AbsentListGivesFalse) {
  const std::u16string Buffer = u"A\0B\0\0"s;
  EXPECT_FALSE(MultiStringToList(Buffer.data(), 5, nullptr));
  EXPECT_FALSE(MultiStringToList(nullptr, 0, nullptr));
}

}  // namespace
}  // namespace kx
