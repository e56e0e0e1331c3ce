// What the station publishes: its topics and their JSON payloads. Station names and topic
// prefixes are of letters, digits, '.', '_' and '-' (IsTopicLevel), so they go into JSON as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kxcard {

struct StationTopics {
  StationTopics(const std::string &Prefix, const std::string &Station);
  std::string Card;     // PREFIX/STATION/card: one message per card event
  std::string Status;   // PREFIX/STATION/status: retained, online or offline
  std::string Readers;  // PREFIX/STATION/readers: retained, every reader with its card
};

// A card or card error event's object as kxcard --json prints it, with the station's members
// after its own: "id":"STATION:SEQ", unique across restarts.
std::string CardPayload(JsonObject Card, std::string_view Station, std::uint64_t Seq);

// {"state":"online"|"offline","station":...,"refused":N}: N card events refused since the start
// because the spool was full or the disk refused them.
std::string StatusPayload(bool Online, std::string_view Station, std::uint64_t Refused);

// Home Assistant's MQTT discovery of a tag scanner: the retained config under
// DISCOVERY/tag/kxcard_STATION/config, which makes each card placed on the station a scanned tag
// whose id is the UID without blanks (a removal is no scan).
std::string HaDiscoveryTopic(std::string_view DiscoveryPrefix, std::string_view Station);
std::string HaDiscoveryConfig(const StationTopics &Topics, std::string_view Station, std::string_view Version);

}  // namespace kxcard
