// Hex text of byte strings and the resource manager's multi-string lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx {

using TBytes = std::vector<std::uint8_t>;
using TStringList = std::vector<std::u16string>;

// Two upper-case hex digits per byte, one blank between bytes: 01 AB FF.
std::u16string BytesToHexString(const TBytes &Data);
// 0 to 15 for a hex digit of either case, 255 for anything else.
std::uint8_t HexCharValue(char16_t C);
// Keeps only the hex digits, pads an odd count with a leading 0, pairs them up.
TBytes HexStringToBytes(const std::u16string &Text);
// Splits NUL-separated names ended by an empty name into List (emptied first). False for an
// absent List or a badly formed buffer. Count must not exceed the code units Buffer holds.
bool MultiStringToList(const char16_t *Buffer, std::int32_t Count, TStringList *List);

}  // namespace kx
