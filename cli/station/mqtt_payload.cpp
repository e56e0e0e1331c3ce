#include "station/mqtt_payload.h"

#include <algorithm>

namespace kxcard {

StationTopics::StationTopics(const std::string &Prefix, const std::string &Station)
    : Card(Prefix + "/" + Station + "/card"),
      Status(Prefix + "/" + Station + "/status"),
      Readers(Prefix + "/" + Station + "/readers") {}

std::string CardPayload(JsonObject Card, std::string_view Station, std::uint64_t Seq) {
  return Card.String("id", std::string(Station) + ":" + std::to_string(Seq)).Text();
}

std::string StatusPayload(bool Online, std::string_view Station, std::uint64_t Refused) {
  return JsonObject().String("state", Online ? "online" : "offline").String("station", Station).Number("refused", Refused).Text();
}

std::string HaDiscoveryTopic(std::string_view DiscoveryPrefix, std::string_view Station) {
  // Home Assistant's object ids take letters, digits, '_' and '-'.
  std::string Object = "kxcard_" + std::string(Station);
  std::replace(Object.begin(), Object.end(), '.', '_');
  return std::string(DiscoveryPrefix) + "/tag/" + Object + "/config";
}

std::string HaDiscoveryConfig(const StationTopics &Topics, std::string_view Station, std::string_view Version) {
  const std::string Name(Station);
  // A card placed is a scan; a removal and a card error (another "type") render nothing, which
  // Home Assistant ignores.
  const std::string_view Template =
      "{% if value_json.type | default('card') == 'card' and "
      "(value_json.present is not defined or value_json.present) %}"
      "{{ value_json.card_id | replace(' ', '') }}{% endif %}";
  const JsonObject Device = JsonObject()
                                .Json("identifiers", JsonArray({JsonString("kxcard_" + Name)}))
                                .String("name", "kxcard " + Name)
                                .String("manufacturer", "KX_Smartcard")
                                .String("model", "kxcard")
                                .String("sw_version", Version);
  return JsonObject().String("topic", Topics.Card).String("value_template", Template).Json("device", Device.Text()).Text();
}

}  // namespace kxcard
