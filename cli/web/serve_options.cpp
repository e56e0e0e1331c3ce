/*
 * Turns the text of the web bridge's options into ServeOptions and words the error when a value is
 * refused. Each value is parsed whole before it is stored, so a refused one leaves the struct as
 * it was. The rule that joins address and Anywhere waits for CheckServeOptions, as the two come
 * from separate options in whatever order.
 */
#include "web/serve_options.h"

#include "common/parse.h"
#include "web/serve_policy.h"

namespace kxcard {

namespace {

// [ADDRESS:]PORT, ADDRESS an IPv4 address, localhost or an IPv6 address in brackets.
bool ParseServeAddress(std::string_view Text, ServeOptions &Serve) {
  std::string_view Address = "127.0.0.1";
  std::string_view Port = Text;
  if (Text.starts_with("[")) {
    // In [::1]:8080 the "]:" is at 4: the address is the 3 characters from 1, the port starts at
    // 6. Brackets without a port are refused.
    const auto Close = Text.find("]:");
    if (Close == std::string_view::npos) return false;
    Address = Text.substr(1, Close - 1);
    Port = Text.substr(Close + 2);
    if (!IsIpv6(Address)) return false;
  } else if (const auto Colon = Text.find(':'); Colon != std::string_view::npos) {
    Address = Text.substr(0, Colon);
    Port = Text.substr(Colon + 1);
    if (Address != "localhost" && !IsIpv4(Address)) return false;
  }
  const auto Number = ParseInteger(Port, 0, 65535);
  if (!Number) return false;
  Serve.Address = std::string(Address);
  Serve.Port = *Number;
  return true;
}

}  // namespace

bool IsServeValueOption(std::string_view Arg) {
  return Arg == "--serve" || Arg == "--allow-origin" || Arg == "--max-clients";
}

// Arg must have passed IsServeValueOption: what is neither of the first two names is taken as
// --max-clients. A repeated --allow-origin adds to the list, the others overwrite.
std::optional<std::string> ApplyServeOption(std::string_view Arg, std::string_view Value, ServeOptions &Serve) {
  const std::string Quoted = "'" + std::string(Value) + "'";
  if (Arg == "--serve") {
    if (!ParseServeAddress(Value, Serve)) {
      return "--serve needs [ADDRESS:]PORT (an IP address, [IPv6] or localhost; port 0..65535), not " + Quoted;
    }
  } else if (Arg == "--allow-origin") {
    if (!IsOrigin(Value)) return "--allow-origin needs one origin such as http://localhost:3000, not " + Quoted;
    Serve.AllowOrigins.emplace_back(Value);
  } else {
    const auto N = ParseInteger<std::size_t>(Value, 1, kMaxMaxClients);
    if (!N) return "--max-clients needs a number from 1 to " + std::to_string(kMaxMaxClients) + ", not " + Quoted;
    Serve.MaxClients = *N;
  }
  return std::nullopt;
}

std::optional<std::string> CheckServeOptions(const ServeOptions &Serve) {
  if (!IsLoopback(Serve.Address) && !Serve.Anywhere) {
    return "--serve " + Serve.Address + " is not the loopback; add --serve-anywhere to serve other machines";
  }
  return std::nullopt;
}

}  // namespace kxcard
