// The options of kxcard's keyboard wedge (--type): the text each card ID is typed as, what
// follows it, and whether root may type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kxcard {

enum class TypeFormat { Hex, HexSpaced, HexReversed, Dec, DecReversed };
enum class TypeSuffix { Enter, Tab, None };

struct TypeOptions {
  TypeFormat Format = TypeFormat::Hex;
  TypeSuffix Suffix = TypeSuffix::Enter;
  bool AsRoot = false;  // --type-as-root: Linux refuses root without it
  // --type-layout LAYOUT[:VARIANT], the layout the uinput keyboard types in; empty: the session's.
  std::string Layout{}, Variant{};
};

// --type itself, whose FORMAT comes after '=' only (it is optional); the error to show, or nothing.
std::optional<std::string> ParseTypeFormat(std::optional<std::string_view> Value, TypeOptions &Type);

// --type-suffix VALUE; the error to show, or nothing.
std::optional<std::string> ParseTypeSuffix(std::string_view Value, TypeOptions &Type);

// --type-layout LAYOUT[:VARIANT] (xkeyboard-config's names: "fr", "de:nodeadkeys"); the error to
// show, or nothing.
std::optional<std::string> ParseTypeLayout(std::string_view Value, TypeOptions &Type);

}  // namespace kxcard
