/*
 * Turns the text of the MQTT options into an MqttOptions and checks the result. ParseMqttUrl and
 * ApplyMqttOption write the fields of the option they read; CheckMqttOptions must come last, since
 * it compares fields that different options set. An error comes back as the message to show, and
 * nothing means success. Fields written before an error was found stay written, so the MqttOptions
 * may then be half filled.
 */
#include "station/mqtt_options.h"

#include <algorithm>
#include <cctype>

#include "common/parse.h"
#include "station/mqtt_payload.h"

namespace kxcard {

namespace {

constexpr std::size_t kMaxTopic = 65535;  // MQTT's length field of a topic

// Letters, digits, '.', '_' and '-': a host name's characters, and an IP address's.
bool IsNameText(std::string_view Text, std::size_t MaxSize) {
  return !Text.empty() && Text.size() <= MaxSize && std::all_of(Text.begin(), Text.end(), [](unsigned char C) {
    return std::isalnum(C) || C == '-' || C == '.' || C == '_';
  });
}

// Topic names joined by '/', as the prefix of every topic of the station.
bool IsTopicPath(std::string_view Text) {
  for (;;) {
    const auto Slash = Text.find('/');
    // At the last level Slash is npos and substr takes all that is left. An empty level fails, so
    // "a/b" passes but "", "/a", "a/" and "a//b" do not.
    if (!IsTopicLevel(Text.substr(0, Slash))) return false;
    if (Slash == std::string_view::npos) return true;
    Text.remove_prefix(Slash + 1);
  }
}

}  // namespace

// CheckMqttOptions measures the topics of a default station name with 64 characters, so this limit
// and that one must change together.
bool IsTopicLevel(std::string_view Text) { return IsNameText(Text, 64); }

std::optional<std::string> ParseMqttUrl(std::string_view Url, MqttOptions &Mqtt) {
  const std::string Quoted = "'" + std::string(Url) + "'";
  const std::string Form = "--mqtt needs mqtt://[USER@]HOST[:PORT][/PREFIX] or mqtts://..., not " + Quoted;
  if (Url.starts_with("mqtts://")) {
    Mqtt.Tls = true;
    // The scheme's default port, which stands unless the URL names one further down.
    Mqtt.Port = 8883;
    Url.remove_prefix(8);
  } else if (Url.starts_with("mqtt://")) {
    Mqtt.Tls = false;
    Mqtt.Port = 1883;
    Url.remove_prefix(7);
  } else {
    return Form;
  }
  std::string_view Authority = Url.substr(0, Url.find('/'));
  if (Authority.size() < Url.size()) {
    const std::string_view Prefix = Url.substr(Authority.size() + 1);
    if (!IsTopicPath(Prefix)) {
      return "the topic prefix of --mqtt is names of letters, digits, '.', '_' and '-' joined by '/', not '" + std::string(Prefix) + "'";
    }
    Mqtt.Prefix = std::string(Prefix);
  }
  // Splitting at the last '@' puts all of "joe:p@ss" from "joe:p@ss@host" into User, so the colon
  // test below answers with the advice on passwords.
  if (const auto At = Authority.rfind('@'); At != std::string_view::npos) {
    const std::string_view User = Authority.substr(0, At);
    if (User.find(':') != std::string_view::npos) {
      return "--mqtt takes no password (every user could read it with ps): use --mqtt-password-file FILE or " +
             std::string(kMqttPasswordVariable);
    }
    if (User.empty() || User.find('@') != std::string_view::npos) return Form;
    Mqtt.User = std::string(User);
    Authority.remove_prefix(At + 1);
  }
  std::string_view Host = Authority;
  // Optional, to tell "host", which keeps the scheme's port, from "host:", whose empty port still
  // goes through ParseInteger.
  std::optional<std::string_view> Port;
  if (Authority.starts_with("[")) {
    const auto Close = Authority.find(']');
    if (Close == std::string_view::npos) return Form;
    // "[::1]:8884" gives the Host "::1" and the Port "8884"; the brackets are not stored, and
    // BrokerUrl puts them back.
    Host = Authority.substr(1, Close - 1);
    if (!IsIpv6(Host)) return Form;
    const std::string_view Rest = Authority.substr(Close + 1);
    if (!Rest.empty()) {
      if (!Rest.starts_with(":")) return Form;
      Port = Rest.substr(1);
    }
  } else if (const auto Colon = Authority.find(':'); Colon != std::string_view::npos) {
    // An IPv6 address without brackets is cut at its first colon: "::1" leaves an empty Host,
    // which IsNameText refuses.
    Host = Authority.substr(0, Colon);
    Port = Authority.substr(Colon + 1);
  }
  if (!Authority.starts_with("[") && !IsNameText(Host, 253)) return Form;
  if (Port) {
    const auto Number = ParseInteger(*Port, 1, 65535);
    if (!Number) return "the port of --mqtt is a number from 1 to 65535, not '" + std::string(*Port) + "'";
    Mqtt.Port = *Number;
  }
  Mqtt.Host = std::string(Host);
  return std::nullopt;
}

std::string BrokerUrl(const MqttOptions &Mqtt) {
  const bool Bracket = Mqtt.Host.find(':') != std::string::npos;
  return std::string(Mqtt.Tls ? "mqtts://" : "mqtt://") + (Bracket ? "[" + Mqtt.Host + "]" : Mqtt.Host) + ":" +
         std::to_string(Mqtt.Port);
}

bool IsMqttValueOption(std::string_view Arg) {
  return Arg == "--mqtt-cafile" || Arg == "--mqtt-cert" || Arg == "--mqtt-key" || Arg == "--mqtt-password-file" ||
         Arg == "--station" || Arg == "--spool" || Arg == "--spool-max" || Arg == "--max-age";
}

std::optional<std::string> ApplyMqttOption(std::string_view Arg, std::string_view Value, MqttOptions &Mqtt) {
  const std::string Text(Value);
  if (Arg == "--spool-max") {
    const auto N = ParseInteger<std::size_t>(Value, 1, kMaxSpoolMax);
    if (!N) return "--spool-max needs a number from 1 to " + std::to_string(kMaxSpoolMax) + ", not '" + Text + "'";
    Mqtt.SpoolMax = *N;
    return std::nullopt;
  }
  if (Arg == "--max-age") {
    const auto N = ParseInteger<int>(Value, 1, kMaxMaxAge);
    if (!N) return "--max-age needs a number of seconds from 1 to " + std::to_string(kMaxMaxAge) + ", not '" + Text + "'";
    Mqtt.MaxAge = *N;
    return std::nullopt;
  }
  if (Arg == "--station") {
    if (!IsTopicLevel(Value)) return "--station needs a name of letters, digits, '.', '_' and '-', not '" + Text + "'";
    Mqtt.Station = Text;
    return std::nullopt;
  }
  // What is left takes a path. An Arg that IsMqttValueOption does not list would pass through here
  // without effect.
  if (Value.empty()) return std::string(Arg) + " needs a path";
  if (Arg == "--mqtt-cafile") Mqtt.CaFile = Text;
  if (Arg == "--mqtt-cert") Mqtt.CertFile = Text;
  if (Arg == "--mqtt-key") Mqtt.KeyFile = Text;
  if (Arg == "--mqtt-password-file") Mqtt.PasswordFile = Text;
  if (Arg == "--spool") Mqtt.Spool = Text;
  return std::nullopt;
}

std::optional<std::string> CheckMqttOptions(MqttOptions &Mqtt) {
  if (Mqtt.CertFile.empty() != Mqtt.KeyFile.empty()) return "--mqtt-cert and --mqtt-key go together";
  // CertFile stands for KeyFile too, as the check above lets them be set only together.
  if (!Mqtt.Tls && (!Mqtt.CaFile.empty() || !Mqtt.CertFile.empty())) {
    return "--mqtt-cafile, --mqtt-cert and --mqtt-key need an mqtts:// broker";
  }
  if (Mqtt.HaDiscovery && !IsTopicPath(*Mqtt.HaDiscovery)) {
    return "--ha-discovery needs a prefix of names of letters, digits, '.', '_' and '-' joined by '/', not '" + *Mqtt.HaDiscovery + "'";
  }
  // A default station name is at most as long as a name given.
  const std::string Longest = Mqtt.Station.empty() ? std::string(64, 'x') : Mqtt.Station;
  // For the prefix "kxcard", a name of 64 characters and no discovery this is 6 + 1 + 64 + 8 = 79
  // bytes.
  const std::size_t Topic = LongestTopic(Mqtt.Prefix, Longest, Mqtt.HaDiscovery.value_or(""));
  if (Topic > kMaxTopic) {
    return "the topics of --mqtt and --ha-discovery would be " + std::to_string(Topic) + " bytes long, beyond MQTT's " +
           std::to_string(kMaxTopic) + ": give a shorter prefix";
  }
  // Done here and not while reading --ha-discovery, so that a --max-age given before or after it
  // wins.
  if (Mqtt.HaDiscovery && !Mqtt.MaxAge) Mqtt.MaxAge = kDefaultHaMaxAge;
  return std::nullopt;
}

}  // namespace kxcard
