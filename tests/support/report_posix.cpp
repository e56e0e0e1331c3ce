// POSIX: stderr as the error report.
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "kxtest.h"

namespace kxtest {

struct TErrorReportCapture::TImpl {
  int SavedStderr = -1;
  std::FILE *File = nullptr;
};

TErrorReportCapture::TErrorReportCapture() : FImpl(new TImpl) {
  // Text still buffered would otherwise land in the capture file instead of the real stderr.
  std::fflush(stderr);
  FImpl->File = std::tmpfile();
  FImpl->SavedStderr = dup(STDERR_FILENO);
  if (!FImpl->File || FImpl->SavedStderr < 0 || dup2(fileno(FImpl->File), STDERR_FILENO) < 0)
    throw std::runtime_error("cannot capture stderr");
}

TErrorReportCapture::~TErrorReportCapture() {
  std::fflush(stderr);
  dup2(FImpl->SavedStderr, STDERR_FILENO);
  close(FImpl->SavedStderr);
  std::fclose(FImpl->File);
  delete FImpl;
}

std::string TErrorReportCapture::Text() {
  std::fflush(stderr);
  std::string Result;
  char Buffer[4096];
  // Since dup2, descriptor 2 shares this file's offset. Reading at an explicit position leaves it
  // in place, so later reports still append; one call returns at most 4096 bytes.
  const auto Size = pread(fileno(FImpl->File), Buffer, sizeof Buffer, 0);
  if (Size > 0) Result.assign(Buffer, static_cast<std::size_t>(Size));
  return Result;
}

}  // namespace kxtest
