// kxcard's command line.
#pragma once

#include <charconv>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/mqtt_options.h"

namespace kxcard {

// Exit codes, as --help states them.
constexpr int kExitOk = 0;
constexpr int kExitNothing = 1;  // nothing came in time, or the run could not go on
constexpr int kExitUsage = 2;
constexpr int kExitStation = 2;  // the station's spool or settings cannot be used
constexpr int kExitNoResourceManager = 3;

constexpr std::size_t kDefaultMaxClients = 32;
constexpr std::size_t kMaxMaxClients = 1000;

// --serve and the options that go with it.
struct ServeOptions {
  std::string Address = "127.0.0.1";  // an IP address (IPv6 without brackets) or localhost
  int Port = 0;                       // 0: a free port, which kxcard announces
  bool Anywhere = false;
  std::vector<std::string> AllowOrigins;
  std::size_t MaxClients = kDefaultMaxClients;
};

struct Options {
  bool Json = false;
  bool Once = false;
  std::optional<std::chrono::milliseconds> Timeout;
  std::optional<ServeOptions> Serve;
  std::optional<MqttOptions> Mqtt;
};

// A whole decimal number from Min to Max, or nothing.
template <typename T>
std::optional<T> ParseInteger(std::string_view Text, T Min, T Max) {
  T Value{};
  const char *End = Text.data() + Text.size();
  auto [Ptr, Ec] = std::from_chars(Text.data(), End, Value);
  if (Text.empty() || Ec != std::errc() || Ptr != End || Value < Min || Value > Max) return std::nullopt;
  return Value;
}

// The characters an IPv6 address may hold, with at least one colon.
bool IsIpv6(std::string_view Text);

enum class Action { Run, Help, Version, Error };

struct ParsedArgs {
  Action What = Action::Run;
  Options Opts;
  std::string Error;  // for Action::Error
};

// Args without the program name.
ParsedArgs ParseArgs(const std::vector<std::string_view> &Args);

std::string UsageText();

}  // namespace kxcard
