// The numbers and addresses that kxcard's options of every room take.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace kxcard {

// A whole decimal number from Min to Max, or nothing.
template <typename T>
std::optional<T> ParseInteger(std::string_view Text, T Min, T Max) {
  T Value{};
  const char *End = Text.data() + Text.size();
  auto [Ptr, Ec] = std::from_chars(Text.data(), End, Value);
  if (Text.empty() || Ec != std::errc() || Ptr != End || Value < Min || Value > Max) return std::nullopt;
  return Value;
}

// An IPv4 address in dotted decimal (four parts), as the platform's inet_pton reads it.
bool IsIpv4(std::string_view Text);

// An IPv6 address without brackets, as the platform's inet_pton reads it: "::1", "fe80::1",
// "::ffff:10.0.0.1"; never ":::" nor two "::".
bool IsIpv6(std::string_view Text);

}  // namespace kxcard
