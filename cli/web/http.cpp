#include "web/http.h"

#include <algorithm>
#include <cctype>

namespace kxcard {

namespace {

bool SameText(std::string_view A, std::string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](unsigned char X, unsigned char Y) {
           return std::tolower(X) == std::tolower(Y);
         });
}

// A token's characters (RFC 9110), which header names and methods are made of.
bool IsToken(std::string_view Text) {
  return !Text.empty() && std::all_of(Text.begin(), Text.end(), [](unsigned char C) {
    return std::isalnum(C) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(C)) != std::string_view::npos;
  });
}

// A control character other than a tab, a bare CR among them: no request line or header field
// holds one (RFC 9110, 9112), and a proxy in front may cut or join lines at one.
bool HasControl(std::string_view Line) {
  return std::any_of(Line.begin(), Line.end(), [](unsigned char C) { return (C < 0x20 && C != '\t') || C == 0x7F; });
}

std::string_view Trim(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t')) Text.remove_suffix(1);
  return Text;
}

// The next line of Text without its end, which is taken off Text.
std::string_view TakeLine(std::string_view &Text) {
  const std::size_t End = Text.find('\n');
  std::string_view Line = Text.substr(0, End);
  Text.remove_prefix(End == std::string_view::npos ? Text.size() : End + 1);
  if (Line.ends_with('\r')) Line.remove_suffix(1);
  return Line;
}

// "METHOD /target HTTP/1.x": 0 when it is one, else the answer (400, or 505 for another version).
int ParseRequestLine(std::string_view Line, HttpRequest &Req) {
  if (HasControl(Line)) return 400;
  const std::size_t First = Line.find(' ');
  const std::size_t Last = Line.rfind(' ');
  if (First == std::string_view::npos || First == Last) return 400;
  const std::string_view Method = Line.substr(0, First);
  const std::string_view Target = Line.substr(First + 1, Last - First - 1);
  const std::string_view Version = Line.substr(Last + 1);
  if (!IsToken(Method)) return 400;
  Req.Method = Method;  // also for a refusal: a HEAD request's answer has no body
  if (!Target.starts_with('/') || Target.find(' ') != std::string_view::npos) return 400;
  if (Version != "HTTP/1.1" && Version != "HTTP/1.0") return Version.starts_with("HTTP/") ? 505 : 400;
  Req.Http10 = Version == "HTTP/1.0";
  Req.Path = Target.substr(0, Target.find('?'));
  return 0;
}

}  // namespace

std::size_t HeadEnd(std::string_view Buffer, std::size_t From) {
  // Back up over an end of line the last search may have seen only half of.
  for (std::size_t At = Buffer.find('\n', From > 2 ? From - 2 : 0); At != std::string_view::npos;
       At = Buffer.find('\n', At + 1)) {
    if (At + 1 < Buffer.size() && Buffer[At + 1] == '\n') return At + 2;
    if (At + 2 < Buffer.size() && Buffer[At + 1] == '\r' && Buffer[At + 2] == '\n') return At + 3;
  }
  return std::string_view::npos;
}

HttpRequest ParseRequest(std::string_view Head) {
  HttpRequest Req;
  Req.Status = ParseRequestLine(TakeLine(Head), Req);
  if (Req.Status != 0) return Req;
  int Hosts = 0;
  for (std::string_view Line = TakeLine(Head); !Line.empty(); Line = TakeLine(Head)) {
    const std::size_t Colon = Line.find(':');
    if (Colon == std::string_view::npos || !IsToken(Line.substr(0, Colon)) || HasControl(Line)) {
      Req.Status = 400;
      return Req;
    }
    const std::string_view Name = Line.substr(0, Colon);
    const std::string_view Value = Trim(Line.substr(Colon + 1));
    if (SameText(Name, "Host")) {
      ++Hosts;
      Req.Host = Value;
    } else if (SameText(Name, "Origin")) {
      Req.HasOrigin = true;
      Req.Origin = Value;
    }
  }
  // HTTP/1.1 requires exactly one Host; HTTP/1.0 may have none, and is then refused as a stranger.
  if (Hosts > 1 || (Hosts == 0 && !Req.Http10)) Req.Status = 400;
  return Req;
}

std::string ResponseHead(int Status, const HttpHeaders &Headers) {
  std::string_view Reason = "Error";
  switch (Status) {
    case 200: Reason = "OK"; break;
    case 400: Reason = "Bad Request"; break;
    case 403: Reason = "Forbidden"; break;
    case 404: Reason = "Not Found"; break;
    case 405: Reason = "Method Not Allowed"; break;
    case 421: Reason = "Misdirected Request"; break;
    case 431: Reason = "Request Header Fields Too Large"; break;
    case 505: Reason = "HTTP Version Not Supported"; break;
  }
  std::string Text = "HTTP/1.1 " + std::to_string(Status) + " ";
  Text += Reason;
  Text += "\r\n";
  for (const auto &[Name, Value] : Headers) {
    Text += Name;
    Text += ": ";
    Text += Value;
    Text += "\r\n";
  }
  Text += "\r\n";
  return Text;
}

}  // namespace kxcard
