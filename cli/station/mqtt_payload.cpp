#include "station/mqtt_payload.h"

#include <algorithm>

namespace kxcard {

StationTopics::StationTopics(const std::string &Prefix, const std::string &Station)
    : Card(Prefix + "/" + Station + "/card"),
      Status(Prefix + "/" + Station + "/status"),
      Readers(Prefix + "/" + Station + "/readers") {}

std::string CardPayload(std::string_view CardJson, std::string_view Station, std::uint64_t Seq) {
  std::string Payload = "{\"id\":\"" + std::string(Station) + ":" + std::to_string(Seq) + "\"";
  const std::string_view Fields = CardJson.substr(1);  // after the object's '{'
  if (!Fields.starts_with("}")) Payload += ",";
  return Payload + std::string(Fields);
}

std::string StatusPayload(bool Online, std::string_view Station, std::uint64_t Refused) {
  return std::string("{\"state\":\"") + (Online ? "online" : "offline") + "\",\"station\":\"" + std::string(Station) +
         "\",\"refused\":" + std::to_string(Refused) + "}";
}

std::string HaDiscoveryTopic(std::string_view DiscoveryPrefix, std::string_view Station) {
  // Home Assistant's object ids take letters, digits, '_' and '-'.
  std::string Object = "kxcard_" + std::string(Station);
  std::replace(Object.begin(), Object.end(), '.', '_');
  return std::string(DiscoveryPrefix) + "/tag/" + Object + "/config";
}

std::string HaDiscoveryConfig(const StationTopics &Topics, std::string_view Station, std::string_view Version) {
  const std::string Name(Station);
  return "{\"topic\":\"" + Topics.Card +
         "\",\"value_template\":\"{% if value_json.present is not defined or value_json.present %}"
         "{{ value_json.card_id | replace(' ', '') }}{% endif %}\","
         "\"device\":{\"identifiers\":[\"kxcard_" + Name + "\"],\"name\":\"kxcard " + Name +
         "\",\"manufacturer\":\"KX_Smartcard\",\"model\":\"kxcard\",\"sw_version\":\"" + std::string(Version) + "\"}}";
}

}  // namespace kxcard
