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

// The longest topic a station of this prefix and name may publish, in bytes, as MQTT counts them
// (at most 65 535): the discovery topics of a reader included.
std::size_t LongestTopic(std::string_view Prefix, std::string_view Station, std::string_view DiscoveryPrefix);

// A card or card error event's object as kxcard --json prints it, with the station's members after
// its own: the id, how old the event is as it is sent (ms), whether it was stored across an outage
// of the broker (or of kxcard), and whether it is older than --max-age.
std::string CardPayload(JsonObject Card, std::string_view Id, std::uint64_t AgeMs, bool Replayed, bool Stale);

struct StationState {
  bool Online = false;
  std::string Station;
  std::string Store;       // the store's identity, in every id
  std::uint64_t Refused = 0;   // card events neither stored nor sent (the spool full, or the disk
                               // refused them while the broker was away)
  std::uint64_t Unstored = 0;  // card events sent although the disk refused them
  std::string MovedAside;  // a damaged store, moved aside at the start; empty: none
};

// The retained status: {"state":"online"|"offline","station":...,"store":...,"refused":N,
// "unstored":N[,"damaged_store":PATH]}. The last will says only state, station and store, so it is
// never out of date.
std::string StatusPayload(const StationState &State);
std::string WillPayload(const StationState &State);

// Home Assistant's MQTT discovery of tag scanners: the retained config under
// DISCOVERY/tag/OBJECT/config, which makes each card placed on the station a scanned tag whose id
// is the UID without blanks (a removal, a card without UID and a stale tap are no scan). The
// station's scanner takes the taps of every reader; a reader's (Reader not empty) only that
// reader's. Distinct stations and readers have distinct topics.
std::string HaDiscoveryTopic(std::string_view DiscoveryPrefix, std::string_view Station, std::u16string_view Reader = {});
std::string HaDiscoveryConfig(const StationTopics &Topics, std::string_view Station, std::string_view Version,
                              std::u16string_view Reader = {});

}  // namespace kxcard
