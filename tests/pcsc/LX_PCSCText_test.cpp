// Reader names between UTF-16 and the resource manager's text (UTF-8 on pcsc-lite, UTF-16 on
// Windows), in both directions, with embedded NULs and ill-formed input.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "pcsc/LX_PCSCDef.h"

namespace kx {
namespace {

// The resource manager's form of a name: its UTF-8 bytes or its UTF-16 units.
template <typename TChar = TPcscChar>
std::basic_string<TChar> Native(std::string_view Utf8, std::u16string_view Utf16) {
  if constexpr (std::is_same_v<TChar, char>) {
    return std::string(Utf8);
  } else {
    return std::u16string(Utf16);
  }
}

TEST(PCSCText, ConvertsBothWays) {
  struct TCase {
    std::u16string Utf16;
    std::string Utf8;
  };
  const TCase Cases[] = {
      {u"", ""},
      {u"ACS ACR122U PICC Interface 00 00", "ACS ACR122U PICC Interface 00 00"},
      {u"Lecteur \u00E4\u20AC", "Lecteur \xC3\xA4\xE2\x82\xAC"},
      {u"\U0001F4B3 card", "\xF0\x9F\x92\xB3 card"},                 // a surrogate pair
      {std::u16string(u"A\0B\0\0", 5), std::string("A\0B\0\0", 5)},  // a multi-string
  };
  for (const TCase &Case : Cases) {
    TPcscText Pcsc = ToPcscText(Case.Utf16);
    EXPECT_EQ(Pcsc, Native(Case.Utf8, Case.Utf16));
    // Exactly as many units as counted, with no terminator to lean on.
    auto Exact = std::make_unique<TPcscChar[]>(Pcsc.size());
    std::copy(Pcsc.begin(), Pcsc.end(), Exact.get());
    EXPECT_EQ(FromPcscText(Exact.get(), Pcsc.size()), Case.Utf16);
  }
}

TEST(PCSCText, CountLimitsTheConversion) {
  TPcscText Text = ToPcscText(u"Reader A");
  EXPECT_EQ(FromPcscText(Text.c_str(), 6), u"Reader");
  EXPECT_EQ(FromPcscText(Text.c_str(), 0), u"");
  EXPECT_EQ(FromPcscText(nullptr, 0), u"");
}

// An unpaired surrogate has no UTF-8 form: it becomes U+FFFD. On Windows it passes unchanged.
TEST(PCSCText, UnpairedSurrogate) {
  const std::u16string Lone = u"x\xD800y\xDC00";
  EXPECT_EQ(ToPcscText(Lone), Native("x\xEF\xBF\xBDy\xEF\xBF\xBD", Lone));
}

// Ill-formed UTF-8 from the resource manager: each maximal bad subsequence becomes one U+FFFD,
// and nothing is read past the count. Not on Windows, whose resource manager's text is UTF-16.
#if !defined(_WIN32)
TEST(PCSCText, IllFormedUtf8) {
  struct TCase {
    std::string Utf8;
    std::u16string Utf16;
  };
  const TCase Cases[] = {
      {"\x61\xFF\x62", u"a\uFFFDb"},                      // a byte no sequence starts with
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", u"\uFFFD"},                            // cut short by the count
      {"\xE2\x82x", u"\uFFFDx"},                          // cut short by the next character
      {"\x80\xBF", u"\uFFFD\uFFFD"},                      // continuation bytes alone
  };
  for (const TCase &Case : Cases) {
    auto Exact = std::make_unique<char[]>(Case.Utf8.size());
    std::copy(Case.Utf8.begin(), Case.Utf8.end(), Exact.get());
    EXPECT_EQ(FromPcscText(reinterpret_cast<const TPcscChar *>(Exact.get()), Case.Utf8.size()), Case.Utf16)
        << testing::PrintToString(Case.Utf8);
  }
}
#endif

// The ends of both ranges of named results, and codes beside them in hex.
TEST(PcscResultName, NamesTheStandardResultsAndGivesOthersInHex) {
  const std::pair<TPcscResult, const char16_t *> Cases[] = {
      {0x80100001, u"SCARD_F_INTERNAL_ERROR"},   {0x80100006, u"SCARD_E_NO_MEMORY"},
      {0x80100031, u"SCARD_E_SERVER_TOO_BUSY"},  {0x80100065, u"SCARD_W_UNSUPPORTED_CARD"},
      {0x8010006F, u"SCARD_W_CARD_NOT_AUTHENTICATED"}, {0x80100000, u"0x80100000"},
      {0x80100032, u"0x80100032"},               {0x80100070, u"0x80100070"},
      {0, u"0x00000000"},                        {6, u"0x00000006"},
  };
  for (const auto &[Result, Name] : Cases) EXPECT_EQ(PcscResultName(Result), Name) << std::hex << Result;
}

}  // namespace
}  // namespace kx
