// The JSON objects kxcard sends everywhere (--json lines, the web bridge's events, the station's
// messages), built member by member: a member is only ever added, never cut into printed text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kxcard {

// A JSON string literal, quotes included, in ASCII only: what JSON requires escaped is, and
// every other character beyond ASCII is a \u escape (a surrogate pair stays a pair). A lone
// surrogate, which no Unicode text holds, becomes U+FFFD.
std::string JsonString(std::u16string_view Text);
// The same of ASCII text: times, hex, names that are checked to be plain (a station's).
std::string JsonString(std::string_view Text);

// An array of values that are JSON already (objects of JsonObject, say).
std::string JsonArray(const std::vector<std::string> &Values);

// One object, its members in the order added. Keys are the writer's own names (letters, digits
// and '_'), never outside text.
class JsonObject {
 public:
  JsonObject &String(std::string_view Key, std::u16string_view Value);
  JsonObject &String(std::string_view Key, std::string_view Value);
  JsonObject &Bool(std::string_view Key, bool Value);
  JsonObject &Number(std::string_view Key, std::uint64_t Value);
  // Value is JSON already: an object or array of this writer.
  JsonObject &Json(std::string_view Key, std::string_view Value);

  std::string Text() const { return FMembers + "}"; }

  // An object this writer made, from its Text() as kept (the station's store), open for more
  // members; anything else is an empty object.
  static JsonObject Reopen(std::string_view Text);

 private:
  void Key(std::string_view Key);

  std::string FMembers = "{";  // the opening brace and the members so far
};

}  // namespace kxcard
