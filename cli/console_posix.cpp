#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "console.h"
#include "uKX_SmartcardIntf.h"

namespace kxcard {

namespace {

int gWakePipe[2] = {-1, -1};  // written by the signal handler, so poll wakes up at once
volatile sig_atomic_t gInterrupted = 0;
std::atomic<bool> gStopped = false;
bool gPipeIgnored = false;  // SIGPIPE was ignored when kxcard started

bool Ignored(int Signal) {
  struct sigaction Old {};
  return sigaction(Signal, nullptr, &Old) == 0 && Old.sa_handler == SIG_IGN;
}

void OnInterrupt(int) {
  gInterrupted = 1;
  // write may change errno, which the interrupted code may be about to read, as the loop does
  // after poll.
  const int Saved = errno;
  [[maybe_unused]] ssize_t N = write(gWakePipe[1], "x", 1);
  errno = Saved;
}

}  // namespace

void PrepareConsole() {
  // Non-blocking, so a full pipe cannot hang the signal handler.
  if (pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) gWakePipe[0] = gWakePipe[1] = -1;
  struct sigaction Sa {};
  Sa.sa_handler = OnInterrupt;
  sigemptyset(&Sa.sa_mask);
  if (!Ignored(SIGINT)) sigaction(SIGINT, &Sa, nullptr);
  sigaction(SIGTERM, &Sa, nullptr);
  // Has to be asked before the next line, after which the answer would always be yes.
  gPipeIgnored = Ignored(SIGPIPE);
  signal(SIGPIPE, SIG_IGN);
}

void EndAsBrokenPipe() {
  if (gPipeIgnored) return;
  std::fflush(stderr);
  signal(SIGPIPE, SIG_DFL);
  sigset_t Pipe;
  sigemptyset(&Pipe);
  sigaddset(&Pipe, SIGPIPE);
  // A blocked SIGPIPE would stay pending, and raise would return with the process still alive.
  pthread_sigmask(SIG_UNBLOCK, &Pipe, nullptr);
  raise(SIGPIPE);
}

bool ToLocalAndUtc(std::time_t Moment, std::tm &Local, std::tm &Utc) {
  return localtime_r(&Moment, &Local) != nullptr && gmtime_r(&Moment, &Utc) != nullptr;
}

LoopEnd RunMessageLoop(std::optional<std::chrono::milliseconds> Limit) {
  using Clock = std::chrono::steady_clock;
  const int MessageFd = KX_MessageFd();
  if (MessageFd < 0 || gWakePipe[0] < 0) return LoopEnd::Failed;
  const auto Deadline = Clock::now() + Limit.value_or(std::chrono::milliseconds(0));
  for (;;) {
    // The flags are tested before poll, so a stop or signal that came before the loop ends it at
    // once.
    if (gStopped) return LoopEnd::Stopped;
    if (gInterrupted) return LoopEnd::Interrupted;
    int WaitMs = -1;
    if (Limit) {
      // Rounded up: with 0.4 ms left, poll waits 1 ms instead of the loop ending early.
      const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now()).count();
      if (Left <= 0) return LoopEnd::TimedOut;
      WaitMs = static_cast<int>(Left);
    }
    pollfd Fds[2] = {{MessageFd, POLLIN, 0}, {gWakePipe[0], POLLIN, 0}};
    const int Ready = poll(Fds, 2, WaitMs);
    if (Ready < 0 && errno != EINTR) return LoopEnd::Failed;
    if (Ready > 0 && (Fds[0].revents & POLLIN) && KX_ProcessMessages(0) < 0) return LoopEnd::Failed;
  }
}

void StopMessageLoop() { gStopped = true; }

void RequestStop() {
  gStopped = true;
  [[maybe_unused]] ssize_t N = write(gWakePipe[1], "x", 1);
}

// A pipe whose reading end polls readable once Stop wrote to it.
struct StandardOutput::Waker {
  int Fds[2] = {-1, -1};
  std::atomic<bool> Stopped = false;
};

StandardOutput::StandardOutput() : FWaker(std::make_unique<Waker>()) {
  if (pipe2(FWaker->Fds, O_CLOEXEC | O_NONBLOCK) != 0) FWaker->Fds[0] = FWaker->Fds[1] = -1;
}

StandardOutput::~StandardOutput() {
  for (const int Fd : FWaker->Fds) {
    if (Fd >= 0) close(Fd);
  }
}

// A pipe or a terminal that polls writable has room for a write of this size (Linux: a free page
// of a pipe, most of a terminal's buffer), so the write itself does not block.
constexpr std::size_t kWriteChunk = 2048;

StandardOutput::Result StandardOutput::Write(std::string_view Text) {
  while (!Text.empty()) {
    if (FWaker->Stopped) return Result::Stopped;
    pollfd Fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {FWaker->Fds[0], POLLIN, 0}};
    const int Ready = poll(Fds, FWaker->Fds[0] < 0 ? 1 : 2, -1);
    if (Ready < 0) {
      if (errno == EINTR) continue;
      return Result::Failed;
    }
    if (Fds[1].revents & POLLIN) return Result::Stopped;
    // An error or a hang-up shows in the write.
    const ssize_t N = write(STDOUT_FILENO, Text.data(), std::min(Text.size(), kWriteChunk));
    if (N < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno == EPIPE ? Result::BrokenPipe : Result::Failed;
    }
    Text.remove_prefix(static_cast<std::size_t>(N));
  }
  return Result::Written;
}

void StandardOutput::Stop() {
  FWaker->Stopped = true;
  [[maybe_unused]] ssize_t N = write(FWaker->Fds[1], "x", 1);
}

void ConsoleDone() {}

const char *NoResourceManagerHint() {
  return "is pcscd running, and are pcscd and libpcsclite1 installed (Debian: apt-get install pcscd libpcsclite1)?";
}

}  // namespace kxcard
