/*
 * Builds JSON text by appending to strings. Each JsonObject adder writes its key through Key and
 * then its value to FMembers, which stays without a closing brace so that more members can follow.
 * String values are escaped one character at a time by AppendEscaped, while Json values and array
 * items go in verbatim.
 */
#include "common/json.h"

#include <cstdio>

#include "KX_Utf16.h"

namespace kxcard {

namespace {

void AppendUnicodeEscape(std::string &Out, char32_t Unit) {
  char Buf[16];
  std::snprintf(Buf, sizeof Buf, "\\u%04X", static_cast<unsigned>(Unit));
  Out += Buf;
}

// One character of a string literal, escaped as JSON requires and beyond ASCII.
void AppendEscaped(std::string &Out, char32_t C) {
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
  if (C >= 0x10000) {
    // U+1F600 leaves 0xF600 after the subtraction: its upper ten bits give D83D, its lower ten
    // DE00.
    AppendUnicodeEscape(Out, 0xD800 + ((C - 0x10000) >> 10));
    AppendUnicodeEscape(Out, 0xDC00 + ((C - 0x10000) & 0x3FF));
  } else if (C < 0x20 || C >= 0x7F) {
    AppendUnicodeEscape(Out, C);
  } else {
    Out += static_cast<char>(C);
  }
}

}  // namespace

std::string JsonString(std::u16string_view Text) {
  std::string Out = "\"";
  kx::unicode::ForEachCodePoint(Text, [&Out](char32_t C) { AppendEscaped(Out, C); });
  return Out + "\"";
}

std::string JsonString(std::string_view Text) {
  std::string Out = "\"";
  for (const char C : Text) AppendEscaped(Out, static_cast<unsigned char>(C));
  return Out + "\"";
}

std::string JsonArray(const std::vector<std::string> &Values) {
  std::string Out = "[";
  for (const std::string &Value : Values) {
    if (Out.size() > 1) Out += ',';
    Out += Value;
  }
  return Out + "]";
}

void JsonObject::Key(std::string_view Key) {
  // A size of 1 is the opening brace alone, so the first member gets no comma.
  if (FMembers.size() > 1) FMembers += ',';
  FMembers += '"';
  FMembers += Key;
  FMembers += "\":";
}

JsonObject &JsonObject::String(std::string_view Key, std::u16string_view Value) {
  this->Key(Key);
  FMembers += JsonString(Value);
  return *this;
}

JsonObject &JsonObject::String(std::string_view Key, std::string_view Value) {
  this->Key(Key);
  FMembers += JsonString(Value);
  return *this;
}

JsonObject &JsonObject::Bool(std::string_view Key, bool Value) {
  this->Key(Key);
  FMembers += Value ? "true" : "false";
  return *this;
}

JsonObject &JsonObject::Number(std::string_view Key, std::uint64_t Value) {
  this->Key(Key);
  FMembers += std::to_string(Value);
  return *this;
}

JsonObject &JsonObject::Json(std::string_view Key, std::string_view Value) {
  this->Key(Key);
  FMembers += Value;
  return *this;
}

JsonObject JsonObject::Reopen(std::string_view Text) {
  JsonObject Object;
  // Only the outer braces are checked. Dropping the last one leaves "{}" as "{", so the next Key
  // adds no comma.
  if (Text.size() >= 2 && Text.front() == '{' && Text.back() == '}') Object.FMembers = std::string(Text.substr(0, Text.size() - 1));
  return Object;
}

}  // namespace kxcard
