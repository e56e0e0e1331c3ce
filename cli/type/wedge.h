// What the keyboard wedge types for a card, and when: the text of a card ID in the chosen
// format, and the gate that lets one card per reader through in a short time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "type/type_options.h"

namespace kxcard {

// The keys typed for a card ID as the library reports it ("04 A1 6A 81"): "04A16A81\n" in the
// default format. ASCII only: the digits, A to F, space, '\n' for Enter and '\t' for Tab. The
// decimal forms are the UID's bytes as one unsigned number (the first byte the highest; the last
// with -reversed). Nothing, with Error set, for a decimal form of more than 8 bytes or a card ID
// that is not hex bytes.
std::optional<std::string> TypedText(const TypeOptions &Type, std::u16string_view CardId, std::string &Error);

// Every character TypedText may give with Type: what a keyboard must be able to type.
std::string TypedAlphabet(const TypeOptions &Type);

// Lets a reader's card be typed at most once per kTypeGap, so that a card that bounces on the
// reader's field or is tapped twice at once types one ID.
class TypeGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTypeGap{300};

  // Whether a card read on Reader at Now may be typed; a card let through starts the reader's gap.
  bool Allow(std::u16string_view Reader, Clock::time_point Now);

 private:
  std::vector<std::pair<std::u16string, Clock::time_point>> FLastTyped;  // a handful of readers
};

}  // namespace kxcard
