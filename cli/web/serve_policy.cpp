/*
 * Decides by comparing text alone, without looking up a name, whom the server answers. HostAllowed
 * matches a Host header against fixed loopback names and the connection's own address.
 * OriginAdmitted relies on a Host that has passed this and on AllowedOrigin, whose empty result
 * means no match.
 */
#include "web/serve_policy.h"

#include <algorithm>
#include <cctype>

#include "common/parse.h"

namespace kxcard {

namespace {

std::string Lower(std::string_view Text) {
  std::string Out(Text);
  // tolower is undefined for a negative char, hence the unsigned parameter.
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

}  // namespace

bool IsLoopback(std::string_view Address) {
  return Address == "localhost" || Address == "::1" || Address.starts_with("127.");
}

bool HostAllowed(std::string_view Host, std::string_view LocalAddress, int Port) {
  std::string Name = Lower(Host);
  const std::string PortSuffix = ":" + std::to_string(Port);
  // With port 8080, LOCALHOST:8080 is cut to localhost; a Host without the port goes on only when
  // Port is 80.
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
  return {};
}

bool OriginAdmitted(bool HasOrigin, std::string_view Origin, std::string_view Host,
                    const std::vector<std::string> &Allowed) {
  // Case is ignored for the server's own page, but an entry of Allowed must match letter for
  // letter.
  return !HasOrigin || Lower(Origin) == "http://" + Lower(Host) || !AllowedOrigin(Origin, Allowed).empty();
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
  // The host ends at the port's colon, or with the bracket that closes an IPv6 address.
  std::size_t HostEnd = Rest.find(':');
  if (Rest.starts_with('[')) {
    const auto Close = Rest.find(']');
    if (Close == std::string_view::npos) return false;
    HostEnd = Close + 1;
  }
  const std::string_view Host = Rest.substr(0, HostEnd);
  const std::string_view Port = HostEnd < Rest.size() ? Rest.substr(HostEnd) : std::string_view();
  // Six characters are the colon and five digits. Text after a closing bracket lands here too, and
  // must start with the colon.
  if (!Port.empty() && !(Port.starts_with(':') && Port.size() <= 6 && ParseInteger(Port.substr(1), 0, 65535))) {
    return false;
  }
  if (Host.starts_with('[')) return IsIpv6(Host.substr(1, Host.size() - 2));
  // A path or even a closing slash fails here, since '/' is not among the characters let through.
  return !Host.empty() && std::all_of(Host.begin(), Host.end(), [](unsigned char C) {
    return std::isalnum(C) || C == '.' || C == '-';
  });
}

}  // namespace kxcard
