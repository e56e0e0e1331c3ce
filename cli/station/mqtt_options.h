// The options of kxcard's MQTT station: where the broker is, how kxcard proves who it is, what
// the station is called and where its waiting events are kept.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kxcard {

constexpr std::size_t kDefaultSpoolMax = 100'000;
constexpr std::size_t kMaxSpoolMax = 100'000'000;
// The environment variable that may hold the broker password (never the command line, where
// every user of the machine could read it).
constexpr const char *kMqttPasswordVariable = "KXCARD_MQTT_PASSWORD";
constexpr const char *kDefaultMqttPrefix = "kxcard";
constexpr const char *kDefaultHaPrefix = "homeassistant";
// A card event older than this when sent is marked stale; with --ha-discovery unless --max-age.
constexpr int kDefaultHaMaxAge = 60;
constexpr int kMaxMaxAge = 100'000'000;
// The name of the password among systemd's credentials (LoadCredential=) in $CREDENTIALS_DIRECTORY.
constexpr const char *kMqttPasswordCredential = "mqtt-password";

struct MqttOptions {
  bool Tls = false;                 // mqtts://
  std::string User;                 // empty: none
  std::string Host;                 // a host name or an IP address (IPv6 without brackets)
  int Port = 1883;                  // 8883 with TLS
  std::string Prefix = kDefaultMqttPrefix;
  std::string CaFile;               // empty: the system's certificate authorities
  std::string CertFile, KeyFile;    // a client certificate, both or neither
  std::string PasswordFile;         // empty: the credential kMqttPasswordCredential, else kMqttPasswordVariable
  std::string Station;              // empty: the host name and a short machine identifier
  std::string Spool;                // empty: the state directory
  std::size_t SpoolMax = kDefaultSpoolMax;
  std::optional<std::string> HaDiscovery;  // Home Assistant's discovery prefix
  std::optional<int> MaxAge;        // seconds; nothing: no event is stale (kDefaultHaMaxAge with HaDiscovery)
  bool Quiet = false;               // errors alone on stderr
};

// mqtt://[USER@]HOST[:PORT][/PREFIX] or mqtts://...; the error to show, or nothing.
std::optional<std::string> ParseMqttUrl(std::string_view Url, MqttOptions &Mqtt);

// The URL of the broker without the user, for messages: mqtts://broker.lan:8883.
std::string BrokerUrl(const MqttOptions &Mqtt);

// One name of a topic, as the station's: letters, digits, '.', '_' and '-', so it is never one of
// MQTT's wildcards and needs no escape in JSON.
bool IsTopicLevel(std::string_view Text);

// The station's options that take a value, besides --mqtt.
bool IsMqttValueOption(std::string_view Arg);

// Applies one of them; the error to show, or nothing.
std::optional<std::string> ApplyMqttOption(std::string_view Arg, std::string_view Value, MqttOptions &Mqtt);

// What must hold once every option is read (the topics within MQTT's 65 535 bytes, for the given
// station name or the longest default one); the error to show, or nothing. Fills in the defaults
// that depend on other options.
std::optional<std::string> CheckMqttOptions(MqttOptions &Mqtt);

}  // namespace kxcard
