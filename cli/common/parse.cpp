#include "common/parse.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <string>

namespace kxcard {

namespace {

// inet_pton reads a C string: a text with a NUL inside is no address.
bool IsAddress(int Family, std::string_view Text) {
  if (Text.find('\0') != std::string_view::npos) return false;
  unsigned char Address[16];
  return inet_pton(Family, std::string(Text).c_str(), Address) == 1;
}

}  // namespace

bool IsIpv4(std::string_view Text) { return IsAddress(AF_INET, Text); }

bool IsIpv6(std::string_view Text) { return IsAddress(AF_INET6, Text); }

}  // namespace kxcard
