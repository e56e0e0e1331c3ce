// The fake's initial world from the environment, for programs that cannot script it themselves
// (a host run as a process of its own). KX_FAKE_WORLD is read once, when the fake is loaded; its
// syntax is in fake_world.h. A script the fake cannot play ends the program at once, so that a
// test never runs against a world other than the one it wrote.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pcsc/LX_PCSCDef.h"
#include "tests/fake/fake_exports.h"
#include "tests/fake/fake_hex.h"
#include "tests/fake/fake_text.h"

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace {

using namespace kx;

#define KX_FAKE_WORLD_VARIABLE "KX_FAKE_WORLD"
constexpr const char *VARIABLE = KX_FAKE_WORLD_VARIABLE;

// The variable's text in UTF-8, or nothing when it is not set.
std::optional<std::string> ReadVariable() {
#if defined(_WIN32)
  // Read as UTF-16, so that reader names beyond the ANSI code page come through.
  const wchar_t *Name = L"" KX_FAKE_WORLD_VARIABLE;
  const DWORD Length = GetEnvironmentVariableW(Name, nullptr, 0);
  if (Length == 0) return std::nullopt;
  std::wstring Wide(Length, L'\0');
  Wide.resize(GetEnvironmentVariableW(Name, Wide.data(), Length));
  return fake::rm::ToUtf8(TPcscText(Wide.begin(), Wide.end()));
#else
  const char *Text = std::getenv(VARIABLE);
  if (Text == nullptr) return std::nullopt;
  return std::string(Text);
#endif
}

std::string_view Trim(std::string_view Text) {
  const auto First = Text.find_first_not_of(" \t\r\n");
  if (First == std::string_view::npos) return {};
  return Text.substr(First, Text.find_last_not_of(" \t\r\n") - First + 1);
}

[[noreturn]] void Refuse(std::string_view Statement, const char *Why) {
  std::fprintf(stderr, "fake resource manager: %s: %s: '%.*s'\n", VARIABLE, Why, static_cast<int>(Statement.size()),
               Statement.data());
  std::fflush(stderr);
  std::abort();
}

// Splits "NAME: REST" at its first colon.
void SplitAtColon(std::string_view Statement, std::string_view Text, std::string &Name, std::string_view &Rest) {
  const auto Colon = Text.find(':');
  if (Colon == std::string_view::npos) Refuse(Statement, "a reader name and a colon expected");
  Name = std::string(Trim(Text.substr(0, Colon)));
  Rest = Text.substr(Colon + 1);
}

std::vector<std::uint8_t> BytesOf(std::string_view Statement, std::string_view Text) {
  auto Bytes = fake::ParseHex(Text);
  if (!Bytes || Bytes->empty()) Refuse(Statement, "hex bytes expected");
  return *Bytes;
}

void Play(std::string_view Statement) {
  const auto Blank = Statement.find_first_of(" \t");
  const std::string_view Keyword = Statement.substr(0, Blank);
  const std::string_view Text = Blank == std::string_view::npos ? std::string_view() : Statement.substr(Blank + 1);
  std::string Name;
  std::string_view Rest;
  if (Keyword == "reader") {
    Name = std::string(Trim(Text));
    if (Name.empty() || FakeCtl_AddReader(Name.c_str()) != 0) Refuse(Statement, "a new reader name expected");
  } else if (Keyword == "card") {
    SplitAtColon(Statement, Text, Name, Rest);
    const auto Atr = BytesOf(Statement, Rest);
    if (FakeCtl_SetReaderState(Name.c_str(), SCARD_STATE_PRESENT, Atr.data(), static_cast<uint32_t>(Atr.size()), -1))
      Refuse(Statement, "no such reader");
  } else if (Keyword == "answer" || Keyword == "fail") {
    SplitAtColon(Statement, Text, Name, Rest);
    const auto Arrow = Rest.find("->");
    if (Arrow == std::string_view::npos) Refuse(Statement, "COMMAND -> ANSWER or RESULT expected");
    const auto Command = BytesOf(Statement, Rest.substr(0, Arrow));
    std::vector<std::uint8_t> Answer;
    std::uint32_t Result = SCARD_S_SUCCESS;
    if (Keyword == "answer") {
      Answer = BytesOf(Statement, Rest.substr(Arrow + 2));
    } else {
      const std::string Code(Trim(Rest.substr(Arrow + 2)));
      char *End = nullptr;
      Result = static_cast<std::uint32_t>(std::strtoul(Code.c_str(), &End, 16));
      if (Code.empty() || *End != '\0' || Result == SCARD_S_SUCCESS) Refuse(Statement, "a failure's result in hex expected");
    }
    if (FakeCtl_SetCardAnswer(Name.c_str(), Command.data(), static_cast<uint32_t>(Command.size()), Answer.data(),
                              static_cast<uint32_t>(Answer.size()), Result))
      Refuse(Statement, "no such reader");
  } else if (Keyword == "stopped" && Trim(Text).empty()) {
    FakeCtl_SetServiceRunning(0);
  } else {
    Refuse(Statement, "reader, card, answer, fail or stopped expected");
  }
}

struct TInitialWorld {
  TInitialWorld() {
    const auto Script = ReadVariable();
    if (!Script) return;
    std::string_view Rest = *Script;
    while (!Rest.empty()) {
      const auto End = Rest.find(';');
      const std::string_view Statement = Trim(Rest.substr(0, End));
      if (!Statement.empty()) Play(Statement);
      Rest = End == std::string_view::npos ? std::string_view() : Rest.substr(End + 1);
    }
  }
};

const TInitialWorld InitialWorld;

}  // namespace
