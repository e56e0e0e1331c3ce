#include "cli/options.h"

#include <charconv>
#include <cmath>

namespace kxcard {

namespace {

constexpr double kMaxTimeoutSeconds = 1'000'000;

// A positive number of seconds, fractions allowed, as milliseconds (at least 1).
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view Text) {
  double Seconds = 0;
  const char *End = Text.data() + Text.size();
  auto [Ptr, Ec] = std::from_chars(Text.data(), End, Seconds, std::chars_format::fixed);
  if (Text.empty() || Ec != std::errc() || Ptr != End || !(Seconds > 0) || Seconds > kMaxTimeoutSeconds) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(Seconds * 1000)));
}

}  // namespace

ParsedArgs ParseArgs(const std::vector<std::string_view> &Args) {
  ParsedArgs Result;
  auto Fail = [&Result](std::string Message) {
    Result.What = Action::Error;
    Result.Error = std::move(Message);
    return Result;
  };
  for (std::size_t I = 0; I < Args.size(); ++I) {
    std::string_view Arg = Args[I];
    std::optional<std::string_view> Value;
    if (const auto Eq = Arg.find('='); Arg.starts_with("--") && Eq != std::string_view::npos) {
      Value = Arg.substr(Eq + 1);
      Arg = Arg.substr(0, Eq);
    }
    if (Arg == "--timeout") {
      if (!Value) {
        if (I + 1 >= Args.size()) return Fail("--timeout needs a number of seconds");
        Value = Args[++I];
      }
      Result.Opts.Timeout = ParseSeconds(*Value);
      if (!Result.Opts.Timeout) {
        return Fail("--timeout needs a number of seconds above 0 and at most 1000000, not '" + std::string(*Value) + "'");
      }
      continue;
    }
    if (Value) return Fail("option '" + std::string(Arg) + "' takes no value");
    if (Arg == "--json") {
      Result.Opts.Json = true;
    } else if (Arg == "--once") {
      Result.Opts.Once = true;
    } else if (Arg == "--help" || Arg == "-h") {
      Result.What = Action::Help;
    } else if (Arg == "--version") {
      Result.What = Action::Version;
    } else if (Arg.starts_with("-")) {
      return Fail("unknown option '" + std::string(Arg) + "'");
    } else {
      return Fail("unexpected argument '" + std::string(Arg) + "'");
    }
  }
  return Result;
}

std::string UsageText() {
  return "usage: kxcard [--json] [--once] [--timeout SECONDS]\n"
         "\n"
         "Prints every reader and card event of the KX_Smartcard library and the identifier (UID)\n"
         "of every card placed on any PC/SC reader, one line each with the local time, until\n"
         "interrupted (Ctrl+C, SIGINT, SIGTERM).\n"
         "\n"
         "  --json             one JSON object per line:\n"
         "                       {\"time\":...,\"sender\":\"TSmartcard\",\"message\":...} for a log line,\n"
         "                       {\"time\":...,\"card_id\":\"04 A1 6A 81\"} for a card identifier\n"
         "                       (\"\" when a card was taken away)\n"
         "  --once             print only the first card identifier and exit: uid=$(kxcard --once)\n"
         "  --timeout SECONDS  end after SECONDS; exit 1 if nothing came by then (with --once: no\n"
         "                     card identifier; without: no line at all)\n"
         "  --help, --version\n"
         "\n"
         "Exit status: 0 done: interrupted, --once got an identifier, or --timeout ended after\n"
         "  output; 1 nothing came: --timeout ended without it, --once was interrupted before an\n"
         "  identifier, or the output or the message loop failed; 2 bad arguments; 3 no PC/SC\n"
         "  resource manager was found (the library logged \"SCardEstablishContext failed.\").\n";
}

}  // namespace kxcard
