#include "station/mqtt_payload.h"

#include <algorithm>
#include <cstdio>

namespace kxcard {

namespace {

// A JSON string literal of UTF-8 text: quotes, backslashes and control characters escaped.
std::string Quoted(std::string_view Text) {
  std::string Out = "\"";
  for (const char C : Text) {
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += C;
    } else if (static_cast<unsigned char>(C) < 0x20) {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\u%04x", static_cast<unsigned char>(C));
      Out += Escape;
    } else {
      Out += C;
    }
  }
  return Out + "\"";
}

// Home Assistant's object ids take letters, digits, '_' and '-': '_' and '.' become _5f and _2e,
// so two station names never give one id.
std::string ObjectId(std::string_view Station) {
  std::string Object = "kxcard_";
  for (const char C : Station) Object += C == '_' ? "_5f" : C == '.' ? "_2e" : std::string(1, C);
  return Object;
}

// A reader's part of its object id: 64-bit FNV-1a of its name, in hex.
std::string ReaderHash(std::string_view Reader) {
  std::uint64_t Hash = 0xcbf29ce484222325;
  for (const char C : Reader) Hash = (Hash ^ static_cast<unsigned char>(C)) * 0x100000001b3;
  char Hex[20];
  std::snprintf(Hex, sizeof Hex, "%016llx", static_cast<unsigned long long>(Hash));
  return Hex;
}

std::string StatusFields(const StationState &State) {
  return std::string("{\"state\":\"") + (State.Online ? "online" : "offline") + "\",\"station\":\"" + State.Station +
         "\",\"store\":\"" + State.Store + "\"";
}

constexpr std::string_view kTopicSuffix = "/readers";  // the longest of the station's own

}  // namespace

StationTopics::StationTopics(const std::string &Prefix, const std::string &Station)
    : Card(Prefix + "/" + Station + "/card"),
      Status(Prefix + "/" + Station + "/status"),
      Readers(Prefix + "/" + Station + kTopicSuffix.data()) {}

std::size_t LongestTopic(std::string_view Prefix, std::string_view Station, std::string_view DiscoveryPrefix) {
  const std::size_t Own = Prefix.size() + 1 + Station.size() + kTopicSuffix.size();
  if (DiscoveryPrefix.empty()) return Own;
  return std::max(Own, HaDiscoveryTopic(DiscoveryPrefix, Station, "any reader").size());
}

std::string CardPayload(std::string_view CardJson, std::string_view Id, std::int64_t AgeMs, bool Replayed, bool Stale) {
  std::string Payload(CardJson.substr(0, CardJson.size() - 1));  // without the object's '}'
  if (!Payload.ends_with("{")) Payload += ",";
  return Payload + "\"id\":" + Quoted(Id) + ",\"age_ms\":" + std::to_string(AgeMs) +
         ",\"replayed\":" + (Replayed ? "true" : "false") + ",\"stale\":" + (Stale ? "true" : "false") + "}";
}

std::string StatusPayload(const StationState &State) {
  std::string Payload = StatusFields(State) + ",\"refused\":" + std::to_string(State.Refused) +
                        ",\"unstored\":" + std::to_string(State.Unstored);
  if (!State.MovedAside.empty()) Payload += ",\"damaged_store\":" + Quoted(State.MovedAside);
  return Payload + "}";
}

std::string WillPayload(const StationState &State) { return StatusFields(State) + "}"; }

std::string HaDiscoveryTopic(std::string_view DiscoveryPrefix, std::string_view Station, std::string_view Reader) {
  std::string Object = ObjectId(Station);
  if (!Reader.empty()) Object += "_reader_" + ReaderHash(Reader);
  return std::string(DiscoveryPrefix) + "/tag/" + Object + "/config";
}

std::string HaDiscoveryConfig(const StationTopics &Topics, std::string_view Station, std::string_view Version,
                              std::string_view Reader) {
  std::string Only;
  if (!Reader.empty()) {
    // The reader's name as a Jinja string of single quotes.
    Only = " and value_json.reader == '";
    for (const char C : Reader) {
      if (C == '\\' || C == '\'') Only += '\\';
      Only += C;
    }
    Only += "'";
  }
  const std::string Template =
      "{% if value_json.card_id is defined and value_json.present | default(true)"
      " and not value_json.stale | default(false) and value_json.type | default('card') == 'card'" + Only +
      " %}{{ value_json.card_id | replace(' ', '') }}{% endif %}";
  const std::string Name(Station);
  return "{\"topic\":\"" + Topics.Card + "\",\"qos\":1,\"value_template\":" + Quoted(Template) +
         ",\"device\":{\"identifiers\":[\"kxcard_" + Name + "\"],\"name\":\"kxcard " + Name +
         "\",\"manufacturer\":\"KX_Smartcard\",\"model\":\"kxcard\",\"sw_version\":\"" + std::string(Version) + "\"}}";
}

}  // namespace kxcard
