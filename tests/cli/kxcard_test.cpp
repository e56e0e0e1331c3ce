#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "output.h"

namespace kxcard {
namespace {

using namespace std::chrono_literals;

// Lets a test write its arguments as a braced list, without a program name in front. The views
// point at string literals, so they stay valid after the vector is gone.
ParsedArgs Parse(std::vector<std::string_view> Args) { return ParseArgs(Args); }

TEST(KxcardArgs, OptionsCombineInAnyOrderAndForm) {
  const ParsedArgs A = Parse({"--once", "--timeout", "2.5", "--json"});
  ASSERT_EQ(A.What, Action::Run);
  EXPECT_TRUE(A.Opts.Once);
  EXPECT_TRUE(A.Opts.Json);
  EXPECT_EQ(A.Opts.Timeout, 2500ms);

  // 0.0001 s is 0.1 ms, which a plain cast to whole milliseconds would turn into 0, so the result
  // has to be raised to 1 ms.
  const ParsedArgs B = Parse({"--timeout=0.0001"});
  ASSERT_EQ(B.What, Action::Run);
  EXPECT_EQ(B.Opts.Timeout, 1ms);  // a tiny timeout still waits a moment, never forever

  // An absent timeout is a state of its own, tested as false, and not a duration of zero.
  const ParsedArgs C = Parse({});
  EXPECT_EQ(C.What, Action::Run);
  EXPECT_FALSE(C.Opts.Json || C.Opts.Once || C.Opts.Timeout);

  // Help is expected even though a valid option came before it.
  EXPECT_EQ(Parse({"--json", "--help"}).What, Action::Help);
  EXPECT_EQ(Parse({"--version"}).What, Action::Version);
}

// Each of these is refused with a message naming what was wrong.
TEST(KxcardArgs, BadArgumentsAreErrors) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> Cases = {
      {{"--timeout"}, "--timeout"},
      {{"--timeout", "0"}, "'0'"},
      {{"--timeout", "-3"}, "'-3'"},
      {{"--timeout", "5s"}, "'5s'"},
      {{"--timeout", "1e3"}, "'1e3'"},
      {{"--timeout", "nan"}, "'nan'"},
      {{"--timeout", "inf"}, "'inf'"},
      {{"--timeout", "1000001"}, "'1000001'"},
      {{"--timeout="}, "''"},
      {{"--jsn"}, "'--jsn'"},
      {{"-x"}, "'-x'"},
      {{"--json=yes"}, "'--json'"},
      {{"extra"}, "'extra'"},
      {{"--serve"}, "--serve needs a value"},
      {{"--serve", ""}, "''"},
      {{"--serve", "65536"}, "'65536'"},
      {{"--serve", "-1"}, "'-1'"},
      {{"--serve", "127.0.0.1:"}, "'127.0.0.1:'"},
      {{"--serve", "example.com:80"}, "'example.com:80'"},
      {{"--serve", "256.0.0.1:80"}, "'256.0.0.1:80'"},
      {{"--serve", "127.0.1:80"}, "'127.0.1:80'"},
      {{"--serve", "::1:80"}, "'::1:80'"},
      {{"--serve", "[::1]"}, "'[::1]'"},
      {{"--serve", "[::1]80"}, "'[::1]80'"},
      {{"--serve", "[localhost]:80"}, "'[localhost]:80'"},
      {{"--serve", "[:::]:80"}, "'[:::]:80'"},
      {{"--serve", "[1::2::3]:80"}, "'[1::2::3]:80'"},
      {{"--serve", "[::1%lo]:80"}, "'[::1%lo]:80'"},
      {{"--serve", "[1:2:3:4:5:6:7:8:9]:80"}, "'[1:2:3:4:5:6:7:8:9]:80'"},
      {{"--serve", "0.0.0.0:80"}, "--serve-anywhere"},
      {{"--serve", "192.168.1.5:80"}, "not the loopback"},
      {{"--serve", "[::]:80"}, "--serve-anywhere"},
      {{"--serve-anywhere"}, "need --serve"},
      {{"--allow-origin", "http://localhost:3000"}, "need --serve"},
      {{"--max-clients", "4"}, "need --serve"},
      {{"--serve", "1", "--allow-origin", "*"}, "'*'"},
      {{"--serve", "1", "--allow-origin"}, "--allow-origin needs a value"},
      {{"--serve", "1", "--max-clients", "0"}, "'0'"},
      {{"--serve", "1", "--max-clients", "1001"}, "'1001'"},
      {{"--serve", "1", "--max-clients=many"}, "'many'"},
      {{"--serve", "1", "--once"}, "--once and --serve"},
      {{"--serve", "1", "--serve-anywhere=yes"}, "'--serve-anywhere' takes no value"},
      {{"--type=hexa"}, "'hexa'"},
      {{"--type="}, "''"},
      {{"--type", "dec"}, "unexpected argument 'dec'"},  // FORMAT only after '='
      {{"--type", "--type-suffix", "space"}, "'space'"},
      {{"--type", "--type-suffix"}, "--type-suffix needs a value"},
      {{"--type-suffix", "tab"}, "need --type"},
      {{"--type-as-root"}, "need --type"},
      {{"--type-layout", "fr"}, "need --type"},
      {{"--type", "--type-layout", "fr:"}, "LAYOUT[:VARIANT]"},
      {{"--type", "--type-layout", ":nodeadkeys"}, "LAYOUT[:VARIANT]"},
      {{"--type", "--type-layout", "../../tmp/x"}, "LAYOUT[:VARIANT]"},
      {{"--type", "--type-as-root=yes"}, "takes no value"},
  };
  for (const auto &[Args, Named] : Cases) {
    const ParsedArgs P = Parse(Args);
    EXPECT_EQ(P.What, Action::Error) << Args.back();
    EXPECT_NE(P.Error.find(Named), std::string::npos) << P.Error;
  }
}

TEST(KxcardArgs, ServeAddressesAndTheOptionsThatGoWithIt) {
  struct Case {
    std::vector<std::string_view> Args;
    std::string_view Address;
    int Port;
  };
  const std::vector<Case> Cases = {
      {{"--serve", "8080"}, "127.0.0.1", 8080},
      {{"--serve=0"}, "127.0.0.1", 0},
      {{"--serve", "localhost:65535"}, "localhost", 65535},
      {{"--serve", "127.0.0.5:1"}, "127.0.0.5", 1},
      {{"--serve", "[::1]:9000"}, "::1", 9000},
      {{"--serve", "0.0.0.0:80", "--serve-anywhere"}, "0.0.0.0", 80},
      {{"--serve-anywhere", "--serve", "[::]:80"}, "::", 80},
      {{"--serve-anywhere", "--serve", "[::ffff:10.0.0.1]:80"}, "::ffff:10.0.0.1", 80},
  };
  for (const Case &C : Cases) {
    const ParsedArgs P = Parse(C.Args);
    ASSERT_EQ(P.What, Action::Run) << C.Args[1] << ": " << P.Error;
    ASSERT_TRUE(P.Opts.Serve);
    EXPECT_EQ(P.Opts.Serve->Address, C.Address);
    EXPECT_EQ(P.Opts.Serve->Port, C.Port);
    EXPECT_EQ(P.Opts.Serve->MaxClients, kDefaultMaxClients);
    EXPECT_TRUE(P.Opts.Serve->AllowOrigins.empty());
  }
  EXPECT_FALSE(Parse({"--json"}).Opts.Serve);

  const ParsedArgs P = Parse({"--allow-origin", "http://localhost:3000", "--max-clients=1000", "--json",
                              "--serve", "1", "--allow-origin=https://app.example.com", "--timeout", "5"});
  ASSERT_EQ(P.What, Action::Run) << P.Error;
  EXPECT_EQ(P.Opts.Serve->AllowOrigins, (std::vector<std::string>{"http://localhost:3000", "https://app.example.com"}));
  EXPECT_EQ(P.Opts.Serve->MaxClients, 1000u);
  EXPECT_FALSE(P.Opts.Serve->Anywhere);
  EXPECT_TRUE(P.Opts.Json);
  EXPECT_EQ(P.Opts.Timeout, 5000ms);
}

TEST(KxcardJson, EscapesWhatJsonRequiresAndKeepsItAscii) {
  const std::vector<std::pair<std::u16string, std::string>> Cases = {
      {u"", R"("")"},
      {u"Card ID: 04 A1 6A 81", R"("Card ID: 04 A1 6A 81")"},
      {u"a\"b\\c/d", R"("a\"b\\c/d")"},
      {u"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::u16string(u"\x00\x01\x1F", 3), R"("\u0000\u0001\u001F")"},
      {u"\x7F", R"("\u007F")"},
      {u"Lecteur \u00E9 \u20AC", R"("Lecteur \u00E9 \u20AC")"},
      {u"\u2028", R"("\u2028")"},                    // a line end in JavaScript
      {u"\U0001F4B3", R"("\uD83D\uDCB3")"},          // a surrogate pair stays one
      {u"x\xD83Dy", R"("x\uFFFDy")"},                 // high surrogate alone
      {u"\xDCB3", R"("\uFFFD")"},                     // low surrogate alone
      {u"\xDCB3\xD83D", R"("\uFFFD\uFFFD")"},         // a pair in the wrong order
      {u"\xD83D", R"("\uFFFD")"},                     // high surrogate at the end
  };
  for (const auto &[Text, Json] : Cases) EXPECT_EQ(JsonString(Text), Json);
}

TEST(KxcardPlain, Utf8WithControlsEscaped) {
  EXPECT_EQ(PlainText(u"Virtual PCD 00 00"), "Virtual PCD 00 00");
  EXPECT_EQ(PlainText(u"\u00E9\u20AC\U0001F4B3"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xB3");
  // A line feed would split an output line and ESC could start a terminal sequence, so both are
  // written as escapes. The same holds for 0x85, a control above the ASCII range.
  EXPECT_EQ(PlainText(u"a\nb\x1B[2Jc\x85"), "a\\u000Ab\\u001B[2Jc\\u0085");
  // The three bytes are U+FFFD in UTF-8, the replacement for the lone surrogate.
  EXPECT_EQ(PlainText(u"\xD83D!"), "\xEF\xBF\xBD!");
}

// Takes calendar values and shifts them to what std::tm holds: 2026 and 12 become tm_year 126 and
// tm_mon 11. The week day and year day stay 0, so a result relying on them would be wrong.
std::tm Tm(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  std::tm T{};
  T.tm_year = Year - 1900;
  T.tm_mon = Month - 1;
  T.tm_mday = Day;
  T.tm_hour = Hour;
  T.tm_min = Minute;
  T.tm_sec = Second;
  return T;
}

TEST(KxcardTime, OffsetAcrossDayMonthAndYearEnds) {
  // Local time comes first and UTC second; a zone east of UTC gives a positive offset.
  EXPECT_EQ(UtcOffsetSeconds(Tm(2026, 12, 22, 15, 1, 13), Tm(2026, 12, 22, 14, 1, 13)), 3600);
  // The year changes between the two times: from 19:00 to 00:30 the next day is 5 h 30 min, or
  // 19800 s. Subtracting only the hours and minutes would give a negative offset.
  EXPECT_EQ(UtcOffsetSeconds(Tm(2027, 1, 1, 0, 30, 0), Tm(2026, 12, 31, 19, 0, 0)), 5 * 3600 + 30 * 60);
  EXPECT_EQ(UtcOffsetSeconds(Tm(2026, 12, 31, 14, 0, 0), Tm(2027, 1, 1, 0, 0, 0)), -10 * 3600);
  EXPECT_EQ(UtcOffsetSeconds(Tm(2028, 3, 1, 1, 0, 0), Tm(2028, 2, 29, 23, 0, 0)), 2 * 3600);  // leap day
}

TEST(KxcardTime, Iso8601WithMillisecondsAndOffset) {
  EXPECT_EQ(FormatTimestamp({Tm(2026, 12, 22, 15, 1, 13), 123, 3600}), "2026-12-22T15:01:13.123+01:00");
  // Milliseconds are padded to three digits, and a zero offset is written +00:00, not Z.
  EXPECT_EQ(FormatTimestamp({Tm(2026, 1, 2, 3, 4, 5), 7, 0}), "2026-01-02T03:04:05.007+00:00");
  // The offset is -34200 s. Dividing it with its sign gives -9 hours and -30 minutes, so the sign
  // has to be split off before the minutes are printed.
  EXPECT_EQ(FormatTimestamp({Tm(2026, 7, 1, 23, 59, 59), 999, -(9 * 3600 + 30 * 60)}),
            "2026-07-01T23:59:59.999-09:30");
  EXPECT_EQ(FormatTimestamp({Tm(2026, 7, 1, 0, 0, 0), 0, 5 * 3600 + 45 * 60}), "2026-07-01T00:00:00.000+05:45");
}

TEST(KxcardLines, PlainAndJsonLayouts) {
  const LocalTime T{Tm(2026, 12, 22, 15, 1, 13), 123, 3600};
  EXPECT_EQ(LogLine(true, T, u"TSmartcard", u"New reader found: A \"B\""),
            R"({"type":"log","time":"2026-12-22T15:01:13.123+01:00","sender":"TSmartcard","message":"New reader found: A \"B\""})");
  const CardEvent Placed{T, u"Reader \"0\"", u"04 A1 6A 81", true, "3B 8F"};
  const CardEvent Taken{T, u"Reader \"0\"", u"", false, ""};
  EXPECT_EQ(CardLine(true, Placed), R"({"type":"card","time":"2026-12-22T15:01:13.123+01:00","reader":"Reader \"0\"",)"
                                    R"("present":true,"card_id":"04 A1 6A 81","atr":"3B 8F"})");
  EXPECT_EQ(CardLine(true, Taken), R"({"type":"card","time":"2026-12-22T15:01:13.123+01:00","reader":"Reader \"0\"",)"
                                   R"("present":false,"card_id":"","atr":""})");
  EXPECT_EQ(LogLine(false, T, u"TSmartcard", u"Card ID: 04 A1"), "2026-12-22T15:01:13.123+01:00 TSmartcard: Card ID: 04 A1");
  EXPECT_EQ(CardLine(false, Placed), "2026-12-22T15:01:13.123+01:00 card id: 04 A1 6A 81 on Reader \"0\"");
  EXPECT_EQ(CardLine(false, Taken), "2026-12-22T15:01:13.123+01:00 card id: (none, card removed) on Reader \"0\"");
  EXPECT_EQ(ReaderObject(T, u"R\n1", false).Text(),
            R"({"type":"reader","time":"2026-12-22T15:01:13.123+01:00","reader":"R\n1","attached":false})");
}

TEST(KxcardLines, CardErrorsByReason) {
  const LocalTime T{Tm(2026, 12, 22, 15, 1, 13), 123, 3600};
  const std::string Head = R"({"type":"card_error","time":"2026-12-22T15:01:13.123+01:00","reader":"R","atr":"3B 00",)";
  struct Case {
    CardError Error;
    std::string_view Json, Plain;
  };
  const std::vector<Case> Cases = {
      {{T, u"R", "3B 00", CardErrorReason::NoUid, 0x6A81, 0, true}, R"("reason":"no_uid","sw":"6A 81","retrying":true})",
       "it answered 6A 81 without a UID, reading it again"},
      {{T, u"R", "3B 00", CardErrorReason::ReadFailed, 0, 0x80100069, false},
       R"("reason":"read_failed","result":"0x80100069","retrying":false})", "reading it failed (0x80100069)"},
      {{T, u"R", "3B 00", CardErrorReason::Unknown, 0, 0, false}, R"("reason":"unknown","retrying":false})",
       "it could not be read"},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(CardErrorLine(true, C.Error), Head + std::string(C.Json));
    EXPECT_EQ(CardErrorLine(false, C.Error), "2026-12-22T15:01:13.123+01:00 card without UID on R: " + std::string(C.Plain));
  }
}

TEST(KxcardJson, ObjectsAreBuiltMemberByMember) {
  EXPECT_EQ(JsonObject().Text(), "{}");
  EXPECT_EQ(JsonObject().String("a", u"\u00E9\U0001F600\n").Bool("b", false).Number("c", 18446744073709551615u).Text(),
            R"({"a":"\u00E9\uD83D\uDE00\n","b":false,"c":18446744073709551615})");
  EXPECT_EQ(JsonObject().String("s", "x\"\\\x01").Json("o", JsonArray({"1", JsonObject().Text()})).Text(),
            R"({"s":"x\"\\\u0001","o":[1,{}]})");
  EXPECT_EQ(HexText(nullptr, 0), "");
  const std::uint8_t Atr[] = {0x3B, 0x8F, 0x00};
  EXPECT_EQ(HexText(Atr, sizeof Atr), "3B 8F 00");
}

}  // namespace
}  // namespace kxcard
