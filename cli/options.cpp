#include "options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kxcard {

namespace {

// The error text for --timeout in ParseArgs spells this number out, so change both together. The
// bound also keeps the milliseconds, at most 1,000,000,000, well within what std::llround can
// return.
constexpr double kMaxTimeoutSeconds = 1'000'000;

// A positive number of seconds, fractions allowed, as milliseconds (at least 1).
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view Text) {
  double Seconds = 0;
  const char *End = Text.data() + Text.size();
  // The fixed format knows no exponent: for "1e3" parsing stops at the 'e', Ptr differs from End
  // and the text is refused. The same comparison refuses a unit, as in "5s".
  auto [Ptr, Ec] = std::from_chars(Text.data(), End, Seconds, std::chars_format::fixed);
  // from_chars also reads "nan" and "inf". Writing !(Seconds > 0) instead of Seconds <= 0 refuses
  // NaN, for which every such comparison is false, and the upper bound refuses infinity.
  if (Text.empty() || Ec != std::errc() || Ptr != End || !(Seconds > 0) || Seconds > kMaxTimeoutSeconds) {
    return std::nullopt;
  }
  // "1.5" gives 1500. "0.0004" would round to 0, so it is raised to 1 and a positive timeout never
  // becomes zero.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(Seconds * 1000)));
}

// The options that take a value, as OPTION VALUE or OPTION=VALUE.
bool TakesValue(std::string_view Arg) {
  return Arg == "--timeout" || Arg == "--mqtt" || Arg == "--type-suffix" || Arg == "--type-layout" || IsServeValueOption(Arg) || IsMqttValueOption(Arg);
}

}  // namespace

ParsedArgs ParseArgs(const std::vector<std::string_view> &Args) {
  ParsedArgs Result;
  auto Fail = [&Result](std::string Message) {
    Result.What = Action::Error;
    Result.Error = std::move(Message);
    return Result;
  };
  ServeOptions Serve;
  bool Serving = false;
  bool ServeOnly = false;  // an option that means something with --serve only
  MqttOptions Mqtt;
  bool Publishing = false;
  bool MqttOnly = false;   // an option that means something with --mqtt only
  TypeOptions Type;
  bool Typing = false;
  bool TypeOnly = false;   // an option that means something with --type only
  for (std::size_t I = 0; I < Args.size(); ++I) {
    std::string_view Arg = Args[I];
    std::optional<std::string_view> Value;
    if (const auto Eq = Arg.find('='); Arg.starts_with("--") && Eq != std::string_view::npos) {
      Value = Arg.substr(Eq + 1);
      Arg = Arg.substr(0, Eq);
    }
    if (TakesValue(Arg)) {
      if (!Value) {
        if (I + 1 >= Args.size()) return Fail(std::string(Arg) + " needs a value");
        Value = Args[++I];
      }
      if (Arg == "--timeout") {
        Result.Opts.Timeout = ParseSeconds(*Value);
        if (!Result.Opts.Timeout) {
          return Fail("--timeout needs a number of seconds above 0 and at most 1000000, not '" + std::string(*Value) + "'");
        }
      } else if (Arg == "--type-suffix" || Arg == "--type-layout") {
        const auto Error = Arg == "--type-suffix" ? ParseTypeSuffix(*Value, Type) : ParseTypeLayout(*Value, Type);
        if (Error) return Fail(*Error);
        TypeOnly = true;
      } else if (Arg == "--mqtt") {
        if (auto Error = ParseMqttUrl(*Value, Mqtt)) return Fail(*Error);
        Publishing = true;
      } else if (IsMqttValueOption(Arg)) {
        if (auto Error = ApplyMqttOption(Arg, *Value, Mqtt)) return Fail(*Error);
        MqttOnly = true;
      } else {
        if (auto Error = ApplyServeOption(Arg, *Value, Serve)) return Fail(*Error);
        (Arg == "--serve" ? Serving : ServeOnly) = true;
      }
      continue;
    }
    if (Arg == "--ha-discovery") {
      // The prefix is optional: kxcard takes no other operand, so a next word that is no option is it.
      if (!Value && I + 1 < Args.size() && !Args[I + 1].starts_with("-")) Value = Args[++I];
      Mqtt.HaDiscovery = std::string(Value.value_or(kDefaultHaPrefix));
      MqttOnly = true;
      continue;
    }
    if (Arg == "--type") {
      // Its FORMAT only after '=': a word after --type is no part of it.
      if (auto Error = ParseTypeFormat(Value, Type)) return Fail(*Error);
      Typing = true;
      continue;
    }
    if (Value) return Fail("option '" + std::string(Arg) + "' takes no value");
    if (Arg == "--type-as-root") {
      Type.AsRoot = true;
      TypeOnly = true;
      continue;
    }
    if (Arg == "--serve-anywhere") {
      Serve.Anywhere = true;
      ServeOnly = true;
    } else if (Arg == "--json") {
      Result.Opts.Json = true;
    } else if (Arg == "--once") {
      Result.Opts.Once = true;
    } else if (Arg == "--quiet" || Arg == "-q") {
      Result.Opts.Quiet = true;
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
  if (Result.What != Action::Run) return Result;
  if (ServeOnly && !Serving) return Fail("--serve-anywhere, --allow-origin and --max-clients need --serve");
  if (MqttOnly && !Publishing) {
    return Fail("--station, --spool, --spool-max, --max-age, --ha-discovery and the --mqtt-... options need --mqtt");
  }
  if (TypeOnly && !Typing) return Fail("--type-suffix, --type-layout and --type-as-root need --type");
  if (Typing) Result.Opts.Type = Type;
  if (Publishing) {
    if (Result.Opts.Once) return Fail("--once and --mqtt do not go together");
    if (auto Error = CheckMqttOptions(Mqtt)) return Fail(*Error);
    Mqtt.Quiet = Result.Opts.Quiet;
    Result.Opts.Mqtt = std::move(Mqtt);
  }
  if (Serving) {
    if (Result.Opts.Once) return Fail("--once and --serve do not go together");
    if (auto Error = CheckServeOptions(Serve)) return Fail(*Error);
    Result.Opts.Serve = std::move(Serve);
  }
  return Result;
}

std::string UsageText() {
  return "usage: kxcard [--json] [--once] [--quiet] [--timeout SECONDS]\n"
         "       kxcard --serve [ADDRESS:]PORT [--serve-anywhere] [--allow-origin ORIGIN]...\n"
         "              [--max-clients N] [--json] [--timeout SECONDS]\n"
         "       kxcard --mqtt URL [--station NAME] [--spool PATH] [--spool-max N] [--max-age S]\n"
         "              [--ha-discovery [PREFIX]] [--mqtt-password-file FILE] [--mqtt-cafile FILE]\n"
         "              [--mqtt-cert FILE --mqtt-key FILE] [other options]\n"
         "       kxcard --type[=FORMAT] [--type-suffix enter|tab|none] [--type-layout LAYOUT[:VARIANT]]\n"
         "              [--type-as-root] [other options]\n"
         "\n"
         "Prints every reader and card event of the KX_Smartcard library and the identifier (UID)\n"
         "of every card placed on any PC/SC reader, one line each with the local time, until\n"
         "interrupted (Ctrl+C, SIGINT, SIGTERM).\n"
         "\n"
         "  --json             one JSON object per line, its \"type\" first (kxcard(1), EVENTS):\n"
         "                       {\"type\":\"log\",\"time\":...,\"sender\":\"TSmartcard\",\"message\":...}\n"
         "                       {\"type\":\"card\",\"time\":...,\"reader\":\"Reader 0\",\"present\":true,\n"
         "                        \"card_id\":\"04 A1 6A 81\",\"atr\":\"3B 8F 80 01 ...\"} for a card identified\n"
         "                       on a reader (\"present\":false and \"card_id\":\"\" when it was taken away;\n"
         "                       an empty reader's first look is none)\n"
         "                       {\"type\":\"card_error\",\"time\":...,\"reader\":...,\"atr\":...,\n"
         "                        \"reason\":\"no_uid\"|\"read_failed\"|\"unknown\",\"sw\":\"6A 81\"|\n"
         "                        \"result\":\"0x80100069\",\"retrying\":true|false} for a card without UID\n"
         "  --once             print only the first card identifier and exit: uid=$(kxcard --once);\n"
         "                     a card without UID is said once on stderr, and it waits on\n"
         "  --quiet, -q        print errors alone: no log lines, no card lines (the station's service\n"
         "                     uses it, so no UID goes to the journal)\n"
         "  --timeout SECONDS  end after SECONDS; exit 1 if nothing came by then (with --once: no\n"
         "                     card identifier; without: no line at all)\n"
         "  --serve [ADDRESS:]PORT\n"
         "                     also serve the events to web pages over HTTP on ADDRESS (default\n"
         "                     127.0.0.1; [::1] too) and PORT (0: a free one; kxcard names the URL):\n"
         "                     GET /events is a text/event-stream: first a \"state\" event listing\n"
         "                     every reader with its card, then \"log\", \"card\", \"card_error\" and\n"
         "                     \"reader\" events (the name is the type), whose data is the object;\n"
         "                     GET /state is that state alone; GET / is a kiosk page with a tile per\n"
         "                     reader (?labels=READER:LABEL, repeatable; ?names=0; ?log=0)\n"
         "  --serve-anywhere   allow an ADDRESS other than the loopback: any machine that can reach\n"
         "                     it can read the card identifiers\n"
         "  --allow-origin ORIGIN\n"
         "                     let pages of ORIGIN (http://localhost:3000) read the stream (CORS);\n"
         "                     repeatable; without it only kxcard's own page can\n"
         "  --max-clients N    at most N clients of /events at once (default 32); one more is\n"
         "                     asked to come back later\n"
         "  --mqtt URL         also send every card event to an MQTT broker (Linux; MQTT 3.1.1, QoS 1):\n"
         "                     mqtt://[USER@]HOST[:PORT][/PREFIX], or mqtts://... for TLS; PREFIX is\n"
         "                     kxcard by default. It publishes, all JSON:\n"
         "                       PREFIX/STATION/card     each card event and card error: the --json\n"
         "                                               object, then \"id\":\"STATION:STORE:SEQ\" (never\n"
         "                                               used twice), \"age_ms\", \"replayed\", \"stale\"\n"
         "                       PREFIX/STATION/status   retained {\"state\":\"online\"|\"offline\",...,\n"
         "                                               \"refused\":N,\"unstored\":N}, offline also as\n"
         "                                               the last will\n"
         "                       PREFIX/STATION/readers  retained: every reader with its card\n"
         "                     Each event is stored (the spool, SQLite) before anything else is done\n"
         "                     with it and until the broker acknowledged it, so it arrives at least once\n"
         "                     and in order, across broker outages (tried again after 1 s, up to every\n"
         "                     60 s) and kxcard restarts; a duplicate has the same id. One the disk\n"
         "                     refuses is sent unstored while connected, else refused. A damaged spool\n"
         "                     is moved aside for a new one. A power cut may still cost a tap of its\n"
         "                     last instant. A spool that cannot be used: exit status 2\n"
         "  --station NAME     the station's name in the topics (default: the host name and 6 hex\n"
         "                     digits of the machine's id)\n"
         "  --spool PATH       the spool directory (default: $STATE_DIRECTORY, else\n"
         "                     $XDG_STATE_HOME/kxcard, else ~/.local/state/kxcard)\n"
         "  --spool-max N      at most N waiting events (default 100000); beyond, the newest is\n"
         "                     refused with a line on stderr and counted in the status\n"
         "  --max-age SECONDS  a card event older than this when sent has \"stale\":true (default 60\n"
         "                     with --ha-discovery, else none is stale): a door acts on fresh taps only\n"
         "  --ha-discovery [PREFIX]\n"
         "                     also publish Home Assistant's discovery of tag scanners, the station's\n"
         "                     and each reader's (under PREFIX/tag/..., default homeassistant): each\n"
         "                     card placed is a scanned tag, unless stale\n"
         "  --mqtt-password-file FILE\n"
         "                     the password of USER, the file's first line; others may not read the\n"
         "                     file (else systemd's credential mqtt-password, else the environment\n"
         "                     variable KXCARD_MQTT_PASSWORD; never on the command line)\n"
         "  --mqtt-cafile FILE the broker's certificate authorities (default: the system's)\n"
         "  --mqtt-cert FILE, --mqtt-key FILE\n"
         "                     a client certificate and its key\n"
         "  --type[=FORMAT]    also type each card ID, as it is read, into whatever window or console\n"
         "                     has the keyboard focus (a keyboard wedge), followed by Enter. FORMAT:\n"
         "                       hex           04A16A81 (the default)\n"
         "                       hex-spaced    04 A1 6A 81\n"
         "                       hex-reversed  816AA104: the bytes in reverse order\n"
         "                       dec           77687425: the UID as one unsigned number\n"
         "                       dec-reversed  2171248900: the reversed bytes as one number\n"
         "                     (the dec forms take UIDs of at most 8 bytes; a longer one is not typed,\n"
         "                     said on stderr). Removals, log lines, cards whose UID could not be read\n"
         "                     and a reader's second card within 300 ms are never typed; each text is\n"
         "                     typed whole, never mixed with another. Linux: through the X server's\n"
         "                     XTest where DISPLAY is set (in the current keyboard layout), else (and\n"
         "                     first under Wayland) through a virtual keyboard of /dev/uinput, in the\n"
         "                     layout of --type-layout, XKB_DEFAULT_LAYOUT, /etc/default/keyboard or\n"
         "                     else us; exit status 2 when neither can be used.\n"
         "                     Windows: SendInput, in the user's session\n"
         "  --type-suffix enter|tab|none\n"
         "                     what follows each typed ID (default enter)\n"
         "  --type-layout LAYOUT[:VARIANT]\n"
         "                     the layout the uinput keyboard types in (fr, de:nodeadkeys)\n"
         "  --type-as-root     let --type run as root (Linux refuses it without)\n"
         "  --help, --version\n"
         "\n"
         "Exit status: 0 done: interrupted, --once got an identifier, or --timeout ended after\n"
         "  output; 1 nothing came: --timeout ended without it, --once was interrupted before an\n"
         "  identifier, or the output or the message loop failed, or --serve cannot listen; 2 bad\n"
         "  arguments, or the --mqtt spool, password file or topics cannot be used, or --type has no\n"
         "  keyboard to type on or runs as root; 3 no PC/SC resource manager is installed (the library\n"
         "  logged \"SCardEstablishContext failed.\" and could not load it). Installed but not running,\n"
         "  its service is waited for (said once on stderr). A closed output pipe ends kxcard as\n"
         "  SIGPIPE does.\n";
}

}  // namespace kxcard
