#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "console.h"
#include "uKX_SmartcardIntf.h"

namespace kxcard {

namespace {

int gWakePipe[2] = {-1, -1};  // written by the signal handler, so poll wakes up at once
volatile sig_atomic_t gInterrupted = 0;
bool gStopped = false;
bool gPipeIgnored = false;  // SIGPIPE was ignored when kxcard started

bool Ignored(int Signal) {
  struct sigaction Old {};
  return sigaction(Signal, nullptr, &Old) == 0 && Old.sa_handler == SIG_IGN;
}

void OnInterrupt(int) {
  gInterrupted = 1;
  const int Saved = errno;
  [[maybe_unused]] ssize_t N = write(gWakePipe[1], "x", 1);
  errno = Saved;
}

}  // namespace

void PrepareConsole() {
  if (pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) gWakePipe[0] = gWakePipe[1] = -1;
  struct sigaction Sa {};
  Sa.sa_handler = OnInterrupt;
  sigemptyset(&Sa.sa_mask);
  if (!Ignored(SIGINT)) sigaction(SIGINT, &Sa, nullptr);
  sigaction(SIGTERM, &Sa, nullptr);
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
    if (gStopped) return LoopEnd::Stopped;
    if (gInterrupted) return LoopEnd::Interrupted;
    int WaitMs = -1;
    if (Limit) {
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

void ConsoleDone() {}

const char *NoResourceManagerHint() {
  return "is pcscd running, and are pcscd and libpcsclite1 installed (Debian: apt-get install pcscd libpcsclite1)?";
}

}  // namespace kxcard
