// The options of kxcard's web bridge (--serve): where it listens, whom it serves, how many.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kxcard {

constexpr std::size_t kDefaultMaxClients = 32;
constexpr std::size_t kMaxMaxClients = 1000;

struct ServeOptions {
  std::string Address = "127.0.0.1";  // an IP address (IPv6 without brackets) or localhost
  int Port = 0;                       // 0: a free port, which kxcard announces
  bool Anywhere = false;
  std::vector<std::string> AllowOrigins;
  std::size_t MaxClients = kDefaultMaxClients;
};

// The web bridge's options that take a value, --serve among them.
bool IsServeValueOption(std::string_view Arg);

// Applies one of them; the error to show, or nothing.
std::optional<std::string> ApplyServeOption(std::string_view Arg, std::string_view Value, ServeOptions &Serve);

// What must hold once every option is read; the error to show, or nothing.
std::optional<std::string> CheckServeOptions(const ServeOptions &Serve);

}  // namespace kxcard
