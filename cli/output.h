// kxcard's output lines: the local timestamp, the text forms of the library's UTF-16 texts and
// the two line layouts (plain and JSON).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace kxcard {

struct LocalTime {
  std::tm Local{};          // the broken-down local time
  int Millisecond = 0;      // 0..999
  int UtcOffsetSeconds = 0; // local minus UTC
};

// Local minus UTC of one moment, from its local and its UTC broken-down time.
int UtcOffsetSeconds(const std::tm &Local, const std::tm &Utc);

// ISO 8601 with milliseconds and the offset: 2026-12-22T15:01:13.123+01:00.
std::string FormatTimestamp(const LocalTime &Time);

// A JSON string literal, quotes included, in ASCII only: what JSON requires escaped is, and
// every other character beyond ASCII is a \u escape (a surrogate pair stays a pair). A lone
// surrogate, which no Unicode text holds, becomes U+FFFD.
std::string JsonString(std::u16string_view Text);

// UTF-8 for the plain layout. Control characters become \u escapes, so one entry stays on one
// line and a reader name cannot steer the terminal. Lone surrogates become U+FFFD.
std::string PlainText(std::u16string_view Text);

// A card event: a card identified on a reader (Present), or taken away from it (CardId empty).
struct CardEvent {
  LocalTime Time;
  std::u16string Reader;
  std::u16string CardId;
  bool Present = false;
};

// One output line, without the line end.
std::string LogLine(bool Json, const LocalTime &Time, std::u16string_view Sender, std::u16string_view Message);
std::string CardLine(bool Json, const CardEvent &Event);

// The JSON object of a reader attached or detached, for the web clients.
std::string ReaderJson(const LocalTime &Time, std::u16string_view Reader, bool Attached);

}  // namespace kxcard
