// Text of the fake: the control side names readers in UTF-8, the resource manager's calls in
// the platform's own text (UTF-16 on Windows, UTF-8 on pcsc-lite). These two functions are the
// one place where a name crosses between them.
#pragma once

#include <string>

#include "pcsc/LX_PCSCDef.h"

namespace kx::fake::rm {

TPcscText FromUtf8(const std::string &Text);
std::string ToUtf8(const TPcscText &Text);

}  // namespace kx::fake::rm
