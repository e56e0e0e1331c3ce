/*
 * Turns the values of the --type options into fields of TypeOptions. Each parser checks its whole
 * value before it writes, so a refused value leaves Type as it was. Formats and suffixes are
 * looked up in constant tables, while a layout is checked only for its characters, so a
 * well-formed name that no keymap has still passes here.
 */
#include "type/type_options.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kxcard {

namespace {

// ParseTypeFormat's message lists these names by hand, so a new format must be added there too.
constexpr std::array<std::pair<std::string_view, TypeFormat>, 5> kFormats{{
    {"hex", TypeFormat::Hex},
    {"hex-spaced", TypeFormat::HexSpaced},
    {"hex-reversed", TypeFormat::HexReversed},
    {"dec", TypeFormat::Dec},
    {"dec-reversed", TypeFormat::DecReversed},
}};

constexpr std::array<std::pair<std::string_view, TypeSuffix>, 3> kSuffixes{{
    {"enter", TypeSuffix::Enter},
    {"tab", TypeSuffix::Tab},
    {"none", TypeSuffix::None},
}};

// The value of Table named Name, or nothing.
template <typename Table>
auto Lookup(const Table &Names, std::string_view Name) -> std::optional<typename Table::value_type::second_type> {
  // The match is exact, so "HEX" is not found.
  for (const auto &[Key, Value] : Names) {
    if (Key == Name) return Value;
  }
  return std::nullopt;
}

// A name of xkeyboard-config's: letters, digits, '_' and '-' (a list of them joined by ',').
bool IsLayoutName(std::string_view Name, bool Empty) {
  // Empty decides whether a missing name is accepted.
  if (Name.empty()) return Empty;
  return std::all_of(Name.begin(), Name.end(), [](char C) {
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_' || C == '-' || C == ',';
  });
}

}  // namespace

std::optional<std::string> ParseTypeFormat(std::optional<std::string_view> Value, TypeOptions &Type) {
  // A bare --type keeps the format Type already holds, Hex by default.
  if (!Value) return std::nullopt;
  const auto Format = Lookup(kFormats, *Value);
  if (!Format) {
    return "--type takes hex, hex-spaced, hex-reversed, dec or dec-reversed, not '" + std::string(*Value) + "'";
  }
  Type.Format = *Format;
  return std::nullopt;
}

std::optional<std::string> ParseTypeSuffix(std::string_view Value, TypeOptions &Type) {
  const auto Suffix = Lookup(kSuffixes, Value);
  if (!Suffix) return "--type-suffix takes enter, tab or none, not '" + std::string(Value) + "'";
  Type.Suffix = *Suffix;
  return std::nullopt;
}

std::optional<std::string> ParseTypeLayout(std::string_view Value, TypeOptions &Type) {
  const auto Colon = Value.find(':');
  // Without a colon, Colon is npos and substr takes the whole value.
  const std::string_view Layout = Value.substr(0, Colon);
  const std::string_view Variant = Colon == std::string_view::npos ? std::string_view() : Value.substr(Colon + 1);
  // "fr" passes without a variant, but "fr:" is refused, since a colon must be followed by one.
  if (!IsLayoutName(Layout, false) || !IsLayoutName(Variant, Colon == std::string_view::npos)) {
    return "--type-layout takes LAYOUT[:VARIANT] as xkeyboard-config names them (fr, de:nodeadkeys), not '" +
           std::string(Value) + "'";
  }
  // Both are written, so a later "fr" also clears the variant of an earlier "de:nodeadkeys".
  Type.Layout = Layout;
  Type.Variant = Variant;
  return std::nullopt;
}

}  // namespace kxcard
