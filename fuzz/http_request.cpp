// The web server's request reader on any bytes, cut into reads where the input says: the head's
// end is found where one search over the whole finds it, whatever the cuts; it is the first blank
// line; and a head that parses has fields taken from its own text, without line ends or other
// control characters.
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "web/http.h"

namespace {

bool Within(std::string_view Part, std::string_view Whole) { return Whole.find(Part) != std::string_view::npos; }

bool Clean(std::string_view Text) {
  for (const unsigned char C : Text) {
    if ((C < 0x20 && C != '\t') || C == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  using namespace kxcard;
  using kx::fuzz::Check;
  if (Size < 1) return 0;
  // The first byte is the size of every read but the last (1 to 256 bytes), as the server reads.
  const std::size_t Step = Data[0] + 1u;
  const std::string_view Bytes(reinterpret_cast<const char *>(Data + 1), Size - 1);

  const std::size_t Whole = HeadEnd(Bytes);
  std::string In;
  std::size_t Found = std::string::npos;
  for (std::size_t At = 0; At < Bytes.size() && Found == std::string::npos; At += Step) {
    const std::size_t Searched = In.size();
    In.append(Bytes.substr(At, Step));
    Found = HeadEnd(In, Searched);
  }
  Check(Found == Whole, "the head ends where one search over the whole finds it, however it was read");
  if (Whole == std::string::npos) return 0;
  const std::string_view Head = Bytes.substr(0, Whole);
  Check(Head.ends_with("\n\n") || Head.ends_with("\n\r\n"), "a head ends with a blank line");
  Check(HeadEnd(Head.substr(0, Head.size() - 1)) == std::string::npos, "the head ends at the first blank line");

  const HttpRequest Req = ParseRequest(Head);
  Check(Req.Status == 0 || Req.Status == 400 || Req.Status == 505, "a head is well-formed, 400 or 505");
  if (Req.Status != 0) return 0;
  const std::string_view RequestLine = Head.substr(0, Head.find('\n'));
  Check(!Req.Method.empty() && RequestLine.starts_with(Req.Method + " "), "the method opens the request line");
  Check(Req.Path.starts_with('/') && Within(Req.Path, RequestLine), "the path comes from the request line");
  Check(Req.Path.find_first_of(" ?") == std::string::npos, "the path holds no blank nor the query");
  for (const std::string &Field : {Req.Method, Req.Path, Req.Host, Req.Origin}) {
    Check(Within(Field, Head), "every field lies within the head");
    Check(Clean(Field), "no field holds a line end or another control character");
  }
  Check(Req.HasOrigin || Req.Origin.empty(), "an origin only with an Origin header");
  return 0;
}
