// The station's spool record reader. On any bytes: what it accepts holds its payload whole at
// its end, under a CRC that matches. Any payload written as a record reads back as it was, and
// the same record cut short anywhere, or with any one byte changed, is refused.
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "station/spool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size) {
  using namespace kxcard;
  using kx::fuzz::Check;
  const std::string_view Bytes(reinterpret_cast<const char *>(Data), Size);

  std::string Payload = "untouched";
  if (ParseSpoolRecord(Bytes, Payload)) {
    Check(Bytes.size() > Payload.size() && Bytes.substr(Bytes.size() - Payload.size() - 1) == Payload + "\n",
          "an accepted record ends with its payload and a line end");
    Check(ParseSpoolRecord(SpoolRecord(Payload), Payload), "an accepted payload is written readably");
  } else {
    Check(Payload == "untouched", "a refused record leaves the payload as it was");
  }

  // The input as a payload: its first two bytes choose a byte of the record to change (or where
  // to cut it), and how.
  const std::string Record = SpoolRecord(Bytes);
  std::string Back;
  Check(ParseSpoolRecord(Record, Back) && Back == Bytes, "a written record reads back as its payload");
  if (Size < 2) return 0;
  const std::size_t At = (Data[0] << 8 | Data[1]) % Record.size();
  Check(!ParseSpoolRecord(std::string_view(Record).substr(0, At), Back), "a record cut short is refused");
  std::string Changed = Record;
  Changed[At] = static_cast<char>(Changed[At] ^ (Data[Size - 1] | 1));
  Check(!ParseSpoolRecord(Changed, Back), "a record with a byte changed is refused");
  return 0;
}
