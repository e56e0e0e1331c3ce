/*
 * Decides by text alone which Host and Origin headers the web server accepts, and checks addresses
 * and origins given as text. The server calls HostAllowed before routing and AllowedOrigin as it
 * adds headers to an answer. No function here keeps state between calls.
 */
#include "cli/serve_policy.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace kxcard {

namespace {

std::string Lower(std::string_view Text) {
  std::string Out(Text);
  std::transform(Out.begin(), Out.end(), Out.begin(), [](unsigned char C) { return std::tolower(C); });
  return Out;
}

// The text of an IPv4 address as it appears in a Host header; an IPv6 one in brackets.
std::string HostForm(std::string_view Address) {
  if (Address.starts_with("::ffff:") && Address.find('.') != std::string_view::npos) {
    Address.remove_prefix(7);  // an IPv4 client of a dual-stack socket
  }
  if (Address.find(':') != std::string_view::npos) return "[" + Lower(Address) + "]";
  return Lower(Address);
}

bool IsNumber(std::string_view Text, int Max) {
  int Value = 0;
  const auto [Ptr, Ec] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  // from_chars stops at the first character it cannot use, so "80x" parses as 80 but fails the
  // test of Ptr.
  return !Text.empty() && Text.size() <= 5 && Ec == std::errc() && Ptr == Text.data() + Text.size() && Value <= Max;
}

}  // namespace

bool IsLoopback(std::string_view Address) {
  return Address == "localhost" || Address == "::1" || Address.starts_with("127.");
}

bool HostAllowed(std::string_view Host, std::string_view LocalAddress, int Port) {
  std::string Name = Lower(Host);
  const std::string PortSuffix = ":" + std::to_string(Port);
  // With Port 8080, "LOCALHOST:8080" becomes "localhost" and is compared below, while a bare
  // "localhost" is refused: a client leaves the port out only when it is 80, the default of http.
  if (Name.ends_with(PortSuffix)) {
    Name.resize(Name.size() - PortSuffix.size());
  } else if (Port != 80) {
    return false;
  }
  return Name == "localhost" || Name == "127.0.0.1" || Name == "[::1]" ||
         (!LocalAddress.empty() && Name == HostForm(LocalAddress));
}

std::string AllowedOrigin(std::string_view Origin, const std::vector<std::string> &Allowed) {
  for (const std::string &A : Allowed) {
    if (Origin == A) return A;
  }
  // An empty result makes the server leave out Access-Control-Allow-Origin.
  return {};
}

bool IsOrigin(std::string_view Text) {
  std::string_view Rest;
  if (Text.starts_with("http://")) {
    Rest = Text.substr(7);
  } else if (Text.starts_with("https://")) {
    Rest = Text.substr(8);
  } else {
    return false;
  }
  std::string_view Host = Rest;
  // The colons of "[::1]" are no port separator, which its closing bracket tells; "[::1]:8080"
  // splits at the last colon.
  if (const auto Colon = Rest.rfind(':'); Colon != std::string_view::npos && Rest.back() != ']') {
    Host = Rest.substr(0, Colon);
    if (!IsNumber(Rest.substr(Colon + 1), 65535)) return false;
  }
  if (Host.empty()) return false;
  return std::all_of(Host.begin(), Host.end(), [](unsigned char C) {
    return std::isalnum(C) || C == '.' || C == '-' || C == '[' || C == ']' || C == ':';
  });
}

}  // namespace kxcard
