/*
 * Checks the path from the command line to the text typed for a card, without a keyboard or a
 * reader. ParseArgs turns the --type options into a TypeOptions, TypedText formats a card ID by it
 * or refuses with an error, and TypeGate decides whether a reader's card may be typed yet. The
 * text cases also hold TypedText to TypedAlphabet, so that the two cannot drift apart. Times are
 * handed to the gate, so no test sleeps.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "type/wedge.h"

namespace kxcard {
namespace {

using namespace std::chrono_literals;

TEST(KxcardTypeArgs, FormatAfterEqualsSuffixAndRoot) {
  const ParsedArgs A = ParseArgs({"--type"});
  ASSERT_EQ(A.What, Action::Run) << A.Error;
  ASSERT_TRUE(A.Opts.Type);
  EXPECT_EQ(A.Opts.Type->Format, TypeFormat::Hex);
  EXPECT_EQ(A.Opts.Type->Suffix, TypeSuffix::Enter);
  EXPECT_FALSE(A.Opts.Type->AsRoot);

  // The suffix stands before --type here: the options may come in either order, and others may
  // stand between them.
  const ParsedArgs B = ParseArgs({"--type-suffix=tab", "--json", "--type=dec-reversed", "--type-as-root"});
  ASSERT_EQ(B.What, Action::Run) << B.Error;
  EXPECT_EQ(B.Opts.Type->Format, TypeFormat::DecReversed);
  EXPECT_EQ(B.Opts.Type->Suffix, TypeSuffix::Tab);
  EXPECT_TRUE(B.Opts.Type->AsRoot);
  EXPECT_TRUE(B.Opts.Json);

  EXPECT_EQ(ParseArgs({"--type", "--type-suffix", "none"}).Opts.Type->Suffix, TypeSuffix::None);
  // Type is unset without --type, so its presence alone says whether to type.
  EXPECT_FALSE(ParseArgs({"--json"}).Opts.Type);

  // The colon parts layout from variant. A comma does not: "us,ru" below stays one layout string
  // with an empty variant.
  const ParsedArgs C = ParseArgs({"--type", "--type-layout", "de:nodeadkeys"});
  ASSERT_EQ(C.What, Action::Run) << C.Error;
  EXPECT_EQ(C.Opts.Type->Layout, "de");
  EXPECT_EQ(C.Opts.Type->Variant, "nodeadkeys");
  const ParsedArgs D = ParseArgs({"--type-layout=us,ru", "--type"});
  EXPECT_EQ(D.Opts.Type->Layout, "us,ru");
  EXPECT_EQ(D.Opts.Type->Variant, "");
}

// Every format of 4-, 7- and 10-byte UIDs (and the longest decimal one), with each suffix.
TEST(KxcardTypedText, EveryFormatOfEachUidLength) {
  struct Case {
    std::u16string_view CardId;
    TypeFormat Format;
    std::string_view Text;  // empty: refused
  };
  // The first card as a number: 0x04A16A81 is 77687425, and with its bytes reversed 0x816AA104 is
  // 2171248900. Leading zero bytes vanish in decimal, so 00 00 01 gives 1, but reversed it is
  // 0x010000, 65536. Eight bytes of FF are the largest 64-bit value; ten bytes no longer fit and
  // are refused.
  const Case Cases[] = {
      {u"04 A1 6A 81", TypeFormat::Hex, "04A16A81"},
      {u"04 A1 6A 81", TypeFormat::HexSpaced, "04 A1 6A 81"},
      {u"04 A1 6A 81", TypeFormat::HexReversed, "816AA104"},
      {u"04 A1 6A 81", TypeFormat::Dec, "77687425"},
      {u"04 A1 6A 81", TypeFormat::DecReversed, "2171248900"},
      {u"04 52 2F 7A 3D 61 80", TypeFormat::Hex, "04522F7A3D6180"},
      {u"04 52 2F 7A 3D 61 80", TypeFormat::HexReversed, "80613D7A2F5204"},
      {u"04 52 2F 7A 3D 61 80", TypeFormat::Dec, "1216263774626176"},
      {u"04 52 2F 7A 3D 61 80", TypeFormat::DecReversed, "36135713689784836"},
      {u"FF FF FF FF FF FF FF FF", TypeFormat::Dec, "18446744073709551615"},
      {u"00 00 01", TypeFormat::Dec, "1"},
      {u"00 00 01", TypeFormat::DecReversed, "65536"},
      {u"01 02 03 04 05 06 07 08 09 0A", TypeFormat::HexSpaced, "01 02 03 04 05 06 07 08 09 0A"},
      {u"01 02 03 04 05 06 07 08 09 0A", TypeFormat::HexReversed, "0A090807060504030201"},
      {u"01 02 03 04 05 06 07 08 09 0A", TypeFormat::Dec, ""},
      {u"01 02 03 04 05 06 07 08 09 0A", TypeFormat::DecReversed, ""},
      {u"ab cd", TypeFormat::Hex, "ABCD"},
  };
  for (const auto &C : Cases) {
    for (const auto &[Suffix, End] : {std::pair{TypeSuffix::Enter, "\n"}, {TypeSuffix::Tab, "\t"}, {TypeSuffix::None, ""}}) {
      std::string Error;
      const auto Text = TypedText(TypeOptions{C.Format, Suffix}, C.CardId, Error);
      if (C.Text.empty()) {
        EXPECT_FALSE(Text);
        EXPECT_NE(Error.find("10 bytes has no decimal form"), std::string::npos) << Error;
      } else {
        // value_or lets a refused text fail with a readable "(none)" instead of reading an empty
        // optional.
        EXPECT_EQ(Text.value_or("(none)"), std::string(C.Text) + End);
        // What a keyboard is asked to be able to type covers it.
        const std::string Alphabet = TypedAlphabet(TypeOptions{C.Format, Suffix});
        EXPECT_EQ(Text.value_or("").find_first_not_of(Alphabet), std::string::npos) << Alphabet;
      }
    }
  }
}

TEST(KxcardTypedText, CardIdsThatAreNoHexBytesAreNotTyped) {
  // Only two-digit bytes with exactly one space between them pass, so half a byte, doubled or
  // outer spaces, a colon, a non-hex digit and "04A1" run together are all refused.
  for (const std::u16string_view Id : {u"", u"4", u"04 A", u"04  A1", u"04 A1 ", u" 04", u"04:A1", u"0G", u"04A1"}) {
    std::string Error;
    EXPECT_FALSE(TypedText(TypeOptions{}, Id, Error)) << std::string(Id.begin(), Id.end());
  }
}

// One card per reader per gap; readers have gaps of their own.
TEST(KxcardTypeGate, OneCardPerReaderPerGap) {
  TypeGate Gate;
  const TypeGate::Clock::time_point T0{};
  EXPECT_TRUE(Gate.Allow(u"A", T0));
  EXPECT_TRUE(Gate.Allow(u"B", T0 + 1ms));
  EXPECT_FALSE(Gate.Allow(u"A", T0 + 299ms));
  // The gap is over at exactly 300 ms, and the card refused at 299 ms did not start it again.
  EXPECT_TRUE(Gate.Allow(u"A", T0 + 300ms));
  EXPECT_FALSE(Gate.Allow(u"A", T0 + 599ms));  // the gap starts at the last card typed
  // B was last typed at 1 ms, so its gap ends at 301 ms whatever A did meanwhile.
  EXPECT_TRUE(Gate.Allow(u"B", T0 + 301ms));
}

}  // namespace
}  // namespace kxcard
