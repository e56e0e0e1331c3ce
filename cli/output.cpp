#include "output.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "KX_Utf16.h"

namespace kxcard {

namespace {

using kx::unicode::AppendUtf8;
using kx::unicode::ForEachCodePoint;

bool IsControl(char32_t C) { return C < 0x20 || (C >= 0x7F && C <= 0x9F); }

void AppendUnicodeEscape(std::string &Out, char32_t Unit) {
  char Buf[16];
  std::snprintf(Buf, sizeof Buf, "\\u%04X", static_cast<unsigned>(Unit));
  Out += Buf;
}

// Seconds since 1970-01-01 00:00 of a broken-down time read as UTC.
long long SecondsOf(const std::tm &T) {
  using namespace std::chrono;
  // std::tm counts years from 1900 and months from 0, while chrono takes the calendar year and
  // months from 1.
  const sys_days Day = year{T.tm_year + 1900} / month{static_cast<unsigned>(T.tm_mon + 1)} /
                       day{static_cast<unsigned>(T.tm_mday)};
  return duration_cast<seconds>(Day.time_since_epoch() + hours{T.tm_hour} + minutes{T.tm_min} + seconds{T.tm_sec})
      .count();
}

}  // namespace

// Whole dates are compared, not just clock times, so 00:30 local against 23:30 UTC of the day
// before still gives 3600.
int UtcOffsetSeconds(const std::tm &Local, const std::tm &Utc) { return static_cast<int>(SecondsOf(Local) - SecondsOf(Utc)); }

std::string FormatTimestamp(const LocalTime &Time) {
  const std::tm &T = Time.Local;
  // The sign is printed separately, so hours and minutes come from the magnitude: -12600 gives
  // "-03:30".
  const int Offset = Time.UtcOffsetSeconds < 0 ? -Time.UtcOffsetSeconds : Time.UtcOffsetSeconds;
  char Buf[96];  // room for any int fields, so nothing is cut
  std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", T.tm_year + 1900, T.tm_mon + 1,
                T.tm_mday, T.tm_hour, T.tm_min, T.tm_sec, Time.Millisecond, Time.UtcOffsetSeconds < 0 ? '-' : '+',
                Offset / 3600, Offset / 60 % 60);
  return Buf;
}

std::string PlainText(std::u16string_view Text) {
  std::string Out;
  ForEachCodePoint(Text, [&Out](char32_t C) {
    if (IsControl(C)) {
      AppendUnicodeEscape(Out, C);
    } else {
      AppendUtf8(Out, C);
    }
  });
  return Out;
}

std::string HexText(const std::uint8_t *Bytes, std::size_t Count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string Out;
  for (std::size_t I = 0; I < Count; ++I) {
    if (I > 0) Out += ' ';
    Out += kDigits[Bytes[I] >> 4];
    Out += kDigits[Bytes[I] & 0xF];
  }
  return Out;
}

JsonObject LogObject(const LocalTime &Time, std::u16string_view Sender, std::u16string_view Message) {
  return JsonObject().String("type", "log").String("time", FormatTimestamp(Time)).String("sender", Sender).String(
      "message", Message);
}

JsonObject CardObject(const CardEvent &Event) {
  return JsonObject()
      .String("type", "card")
      .String("time", FormatTimestamp(Event.Time))
      .String("reader", Event.Reader)
      .Bool("present", Event.Present)
      .String("card_id", Event.CardId)
      .String("atr", Event.Atr);
}

namespace {

std::string SwText(std::uint16_t Sw) {
  const std::uint8_t Bytes[] = {static_cast<std::uint8_t>(Sw >> 8), static_cast<std::uint8_t>(Sw)};
  return HexText(Bytes, sizeof Bytes);
}

std::string ResultText(std::uint32_t Result) {
  char Buf[16];
  std::snprintf(Buf, sizeof Buf, "0x%08X", static_cast<unsigned>(Result));
  return Buf;
}

// The reason's members, as the card error and the state's "error" carry them.
JsonObject &AddReason(JsonObject &Object, const CardError &Error) {
  switch (Error.Reason) {
    case CardErrorReason::NoUid: Object.String("reason", "no_uid").String("sw", SwText(Error.Sw)); break;
    case CardErrorReason::ReadFailed: Object.String("reason", "read_failed").String("result", ResultText(Error.Result)); break;
    case CardErrorReason::Unknown: Object.String("reason", "unknown"); break;
  }
  return Object.Bool("retrying", Error.Retrying);
}

}  // namespace

JsonObject CardErrorObject(const CardError &Error) {
  JsonObject Object;
  Object.String("type", "card_error")
      .String("time", FormatTimestamp(Error.Time))
      .String("reader", Error.Reader)
      .String("atr", Error.Atr);
  return AddReason(Object, Error);
}

JsonObject CardErrorReasonObject(const CardError &Error) {
  JsonObject Object;
  return AddReason(Object, Error);
}

JsonObject ReaderObject(const LocalTime &Time, std::u16string_view Reader, bool Attached) {
  return JsonObject().String("type", "reader").String("time", FormatTimestamp(Time)).String("reader", Reader).Bool(
      "attached", Attached);
}

std::string LogLine(bool Json, const LocalTime &Time, std::u16string_view Sender, std::u16string_view Message) {
  if (Json) return LogObject(Time, Sender, Message).Text();
  return FormatTimestamp(Time) + " " + PlainText(Sender) + ": " + PlainText(Message);
}

std::string CardLine(bool Json, const CardEvent &Event) {
  if (Json) return CardObject(Event).Text();
  return FormatTimestamp(Event.Time) + " card id: " +
         (Event.Present ? PlainText(Event.CardId) : std::string("(none, card removed)")) + " on " + PlainText(Event.Reader);
}

std::string CardErrorLine(bool Json, const CardError &Error) {
  if (Json) return CardErrorObject(Error).Text();
  std::string Why;
  switch (Error.Reason) {
    case CardErrorReason::NoUid: Why = "it answered " + SwText(Error.Sw) + " without a UID"; break;
    case CardErrorReason::ReadFailed: Why = "reading it failed (" + ResultText(Error.Result) + ")"; break;
    case CardErrorReason::Unknown: Why = "it could not be read"; break;
  }
  return FormatTimestamp(Error.Time) + " card without UID on " + PlainText(Error.Reader) + ": " + Why +
         (Error.Retrying ? ", reading it again" : "");
}

}  // namespace kxcard
