// The little of HTTP/1.1 that kxcard's web server speaks, as pure functions: where a request's
// head ends, what it asks, and the head of an answer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kxcard {

// The most a request line and all header lines together may take: beyond it the answer is 431.
constexpr std::size_t kMaxRequestHead = 16 * 1024;

// Where the head in Buffer ends (just past the blank line), or npos while it has not. Lines end
// with CRLF or a bare LF. From is how much of Buffer an earlier call already searched.
std::size_t HeadEnd(std::string_view Buffer, std::size_t From = 0);

struct HttpRequest {
  int Status = 0;  // 0: well-formed; else the answer it gets (400, 505)
  std::string Method;  // also where Status is not 0, once the request line had one
  std::string Path;  // without the query
  bool Http10 = false;
  std::string Host;  // empty when there is none
  bool HasOrigin = false;
  std::string Origin;
};

// A whole head as HeadEnd found it. A request with two Host headers, a header line folded onto
// the next, a name with space before its colon or a control character (a bare CR, a NUL) in any
// line is malformed (400): a proxy in front may read such a request otherwise than this server does.
HttpRequest ParseRequest(std::string_view Head);

using HttpHeaders = std::vector<std::pair<std::string_view, std::string>>;

// "HTTP/1.1 STATUS REASON", the headers and the blank line.
std::string ResponseHead(int Status, const HttpHeaders &Headers);

}  // namespace kxcard
