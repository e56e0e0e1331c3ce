// kxcard's events as lines and objects: the local timestamp, the text forms of the library's
// UTF-16 texts, the two line layouts (plain and JSON) and the JSON object of each event, which
// the web bridge and the station send too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "common/json.h"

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

// UTF-8 for the plain layout. Control characters become \u escapes, so one entry stays on one
// line and a reader name cannot steer the terminal. Lone surrogates become U+FFFD.
std::string PlainText(std::u16string_view Text);

// Bytes as the library writes a UID: upper-case hex, one blank between bytes ("3B 8F 80 01").
std::string HexText(const std::uint8_t *Bytes, std::size_t Count);

// A card event: a card identified on a reader (Present), or taken away from it (CardId empty).
struct CardEvent {
  LocalTime Time;
  std::u16string Reader;
  std::u16string CardId;
  bool Present = false;
  std::string Atr;  // HexText of the card's ATR; the card that left, for a removal; "" if unknown
};

// Why a card that lies on a reader has no UID.
enum class CardErrorReason {
  NoUid,       // the card answered a status word alone
  ReadFailed,  // connecting to it or the exchange failed
  Unknown,     // the library does not say
};

// A card that lies on a reader and has no UID (yet).
struct CardError {
  LocalTime Time;
  std::u16string Reader;
  std::string Atr;
  CardErrorReason Reason = CardErrorReason::Unknown;
  std::uint16_t Sw = 0;      // NoUid: the status word, SW1 in the high byte
  std::uint32_t Result = 0;  // ReadFailed: the PC/SC result
  bool Retrying = false;     // the library reads the card again while it lies there
};

// The objects of the events, "type" first: {"type":"log",...}, {"type":"card",...},
// {"type":"card_error",...}, {"type":"reader",...}.
JsonObject LogObject(const LocalTime &Time, std::u16string_view Sender, std::u16string_view Message);
JsonObject CardObject(const CardEvent &Event);
JsonObject CardErrorObject(const CardError &Error);
JsonObject ReaderObject(const LocalTime &Time, std::u16string_view Reader, bool Attached);
// A card error's reason, "sw" or "result", and "retrying": what the state's "error" holds.
JsonObject CardErrorReasonObject(const CardError &Error);

// One output line, without the line end.
std::string LogLine(bool Json, const LocalTime &Time, std::u16string_view Sender, std::u16string_view Message);
std::string CardLine(bool Json, const CardEvent &Event);
std::string CardErrorLine(bool Json, const CardError &Error);

}  // namespace kxcard
