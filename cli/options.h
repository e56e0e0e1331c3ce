// kxcard's command line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/mqtt_options.h"
#include "type/type_options.h"
#include "web/serve_options.h"

namespace kxcard {

// Exit codes, as --help states them.
constexpr int kExitOk = 0;
constexpr int kExitNothing = 1;  // nothing came in time, or the run could not go on
constexpr int kExitUsage = 2;
constexpr int kExitStation = 2;  // the station's spool or settings cannot be used
constexpr int kExitKeyboard = 2; // --type has no keyboard to type on
constexpr int kExitNoResourceManager = 3;

struct Options {
  bool Json = false;
  bool Once = false;
  bool Quiet = false;  // errors alone: no log or card lines
  std::optional<std::chrono::milliseconds> Timeout;
  std::optional<ServeOptions> Serve;
  std::optional<MqttOptions> Mqtt;
  std::optional<TypeOptions> Type;
};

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
