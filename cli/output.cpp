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
  char Buf[8];
  std::snprintf(Buf, sizeof Buf, "\\u%04X", static_cast<unsigned>(Unit));
  Out += Buf;
}

// Seconds since 1970-01-01 00:00 of a broken-down time read as UTC.
long long SecondsOf(const std::tm &T) {
  using namespace std::chrono;
  const sys_days Day = year{T.tm_year + 1900} / month{static_cast<unsigned>(T.tm_mon + 1)} /
                       day{static_cast<unsigned>(T.tm_mday)};
  return duration_cast<seconds>(Day.time_since_epoch() + hours{T.tm_hour} + minutes{T.tm_min} + seconds{T.tm_sec})
      .count();
}

}  // namespace

int UtcOffsetSeconds(const std::tm &Local, const std::tm &Utc) { return static_cast<int>(SecondsOf(Local) - SecondsOf(Utc)); }

std::string FormatTimestamp(const LocalTime &Time) {
  const std::tm &T = Time.Local;
  const int Offset = Time.UtcOffsetSeconds < 0 ? -Time.UtcOffsetSeconds : Time.UtcOffsetSeconds;
  char Buf[96];  // room for any int fields, so nothing is cut
  std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", T.tm_year + 1900, T.tm_mon + 1,
                T.tm_mday, T.tm_hour, T.tm_min, T.tm_sec, Time.Millisecond, Time.UtcOffsetSeconds < 0 ? '-' : '+',
                Offset / 3600, Offset / 60 % 60);
  return Buf;
}

std::string JsonString(std::u16string_view Text) {
  std::string Out = "\"";
  ForEachCodePoint(Text, [&Out](char32_t C) {
    switch (C) {
      case '"': Out += "\\\""; return;
      case '\\': Out += "\\\\"; return;
      case '\b': Out += "\\b"; return;
      case '\f': Out += "\\f"; return;
      case '\n': Out += "\\n"; return;
      case '\r': Out += "\\r"; return;
      case '\t': Out += "\\t"; return;
      default: break;
    }
    if (C < 0x20 || C >= 0x7F) {
      if (C >= 0x10000) {
        AppendUnicodeEscape(Out, 0xD800 + ((C - 0x10000) >> 10));
        AppendUnicodeEscape(Out, 0xDC00 + ((C - 0x10000) & 0x3FF));
      } else {
        AppendUnicodeEscape(Out, C);
      }
    } else {
      Out += static_cast<char>(C);
    }
  });
  return Out + "\"";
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

std::string LogLine(bool Json, const LocalTime &Time, std::u16string_view Sender, std::u16string_view Message) {
  if (Json) {
    return "{\"time\":\"" + FormatTimestamp(Time) + "\",\"sender\":" + JsonString(Sender) +
           ",\"message\":" + JsonString(Message) + "}";
  }
  return FormatTimestamp(Time) + " " + PlainText(Sender) + ": " + PlainText(Message);
}

std::string CardLine(bool Json, const CardEvent &Event) {
  if (Json) {
    return "{\"time\":\"" + FormatTimestamp(Event.Time) + "\",\"reader\":" + JsonString(Event.Reader) +
           ",\"present\":" + (Event.Present ? "true" : "false") + ",\"card_id\":" + JsonString(Event.CardId) + "}";
  }
  return FormatTimestamp(Event.Time) + " card id: " +
         (Event.Present ? PlainText(Event.CardId) : std::string("(none, card removed)")) + " on " + PlainText(Event.Reader);
}

std::string ReaderJson(const LocalTime &Time, std::u16string_view Reader, bool Attached) {
  return "{\"time\":\"" + FormatTimestamp(Time) + "\",\"reader\":" + JsonString(Reader) +
         ",\"attached\":" + (Attached ? "true" : "false") + "}";
}

}  // namespace kxcard
