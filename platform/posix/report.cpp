// POSIX error report: a line on stderr.
#include <cstdio>

#include "platform/internal.h"

namespace kx::platform::detail {

void ReportError(const std::string &Text) { std::fprintf(stderr, "%s\n", Text.c_str()); }

}  // namespace kx::platform::detail
