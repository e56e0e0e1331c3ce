#include "station/mqtt_payload.h"

#include <algorithm>
#include <cstdio>

namespace kxcard {

namespace {


// Home Assistant's object ids take letters, digits, '_' and '-': '_' and '.' become _5f and _2e,
// so two station names never give one id.
std::string ObjectId(std::string_view Station) {
  std::string Object = "kxcard_";
  for (const char C : Station) Object += C == '_' ? "_5f" : C == '.' ? "_2e" : std::string(1, C);
  return Object;
}

// A reader's part of its object id: 64-bit FNV-1a of its name's UTF-16 code units, in hex.
std::string ReaderHash(std::u16string_view Reader) {
  std::uint64_t Hash = 0xcbf29ce484222325;
  for (const char16_t C : Reader) Hash = (Hash ^ C) * 0x100000001b3;
  char Hex[20];
  std::snprintf(Hex, sizeof Hex, "%016llx", static_cast<unsigned long long>(Hash));
  return Hex;
}

JsonObject StatusFields(const StationState &State) {
  return JsonObject().String("state", State.Online ? "online" : "offline").String("station", State.Station).String("store", State.Store);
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
  return std::max(Own, HaDiscoveryTopic(DiscoveryPrefix, Station, u"any reader").size());
}

std::string CardPayload(JsonObject Card, std::string_view Id, std::uint64_t AgeMs, bool Replayed, bool Stale) {
  return Card.String("id", Id).Number("age_ms", AgeMs).Bool("replayed", Replayed).Bool("stale", Stale).Text();
}

std::string StatusPayload(const StationState &State) {
  JsonObject Status = StatusFields(State).Number("refused", State.Refused).Number("unstored", State.Unstored);
  if (!State.MovedAside.empty()) Status.String("damaged_store", State.MovedAside);
  return Status.Text();
}

std::string WillPayload(const StationState &State) { return StatusFields(State).Text(); }

std::string HaDiscoveryTopic(std::string_view DiscoveryPrefix, std::string_view Station, std::u16string_view Reader) {
  std::string Object = ObjectId(Station);
  if (!Reader.empty()) Object += "_reader_" + ReaderHash(Reader);
  return std::string(DiscoveryPrefix) + "/tag/" + Object + "/config";
}

std::string HaDiscoveryConfig(const StationTopics &Topics, std::string_view Station, std::string_view Version,
                              std::u16string_view Reader) {
  // A card placed is a scan; a removal, a card error (another "type") and a stale tap render
  // nothing, which Home Assistant ignores.
  std::u16string Template = u"{% if value_json.type | default('card') == 'card' and value_json.card_id is defined"
                            u" and value_json.present | default(true) and not value_json.stale | default(false)";
  if (!Reader.empty()) {
    // The reader's name as a Jinja string of single quotes.
    Template += u" and value_json.reader == '";
    for (const char16_t C : Reader) {
      if (C == u'\\' || C == u'\'') Template += u'\\';
      Template += C;
    }
    Template += u"'";
  }
  Template += u" %}{{ value_json.card_id | replace(' ', '') }}{% endif %}";
  const std::string Name(Station);
  const JsonObject Device = JsonObject()
                                .Json("identifiers", JsonArray({JsonString("kxcard_" + Name)}))
                                .String("name", "kxcard " + Name)
                                .String("manufacturer", "KX_Smartcard")
                                .String("model", "kxcard")
                                .String("sw_version", Version);
  return JsonObject()
      .String("topic", Topics.Card)
      .Number("qos", 1)
      .String("value_template", Template)
      .Json("device", Device.Text())
      .Text();
}

}  // namespace kxcard
