#include "line_writer.h"

namespace kxcard {

namespace {

constexpr std::chrono::seconds kDefaultGrace{2};
// How long a stopped write may take to return.
constexpr std::chrono::seconds kStopGrace{1};

}  // namespace

LineWriter::LineWriter(Sink Write, DropNote Note, std::size_t MaxBytes, std::function<void(Outcome)> Failed,
                       std::function<void()> Stop)
    : FWrite(std::move(Write)),
      FNote(std::move(Note)),
      FMaxBytes(MaxBytes),
      FFailed(std::move(Failed)),
      FStop(std::move(Stop)),
      FThread(&LineWriter::Run, this) {}

LineWriter::~LineWriter() {
  if (FThread.joinable() && !Stuck()) Finish(kDefaultGrace);
  if (FThread.joinable()) FThread.join();  // the thread uses this object until its write returns
}

bool LineWriter::Finish(std::chrono::milliseconds Grace) {
  std::unique_lock Guard(FLock);
  FEnding = true;
  FWake.notify_one();
  const auto Ended = [this] { return FEnded; };
  if (!FDone.wait_for(Guard, Grace, Ended)) {
    Guard.unlock();
    FStop();
    Guard.lock();
    if (!FDone.wait_for(Guard, kStopGrace, Ended)) {
      FStuck = true;
      return false;
    }
  }
  Guard.unlock();
  FThread.join();
  return !FLeft && FUnsaid == 0;
}

bool LineWriter::Stuck() const {
  std::lock_guard Guard(FLock);
  return FStuck;
}

bool LineWriter::Add(std::string Line) {
  Line += '\n';
  {
    std::lock_guard Guard(FLock);
    if (FOver) return false;
    if (FBytes + Line.size() > FMaxBytes) {
      ++FDropped;
      ++FUnsaid;
      return false;
    }
    SayDropped();
    FBytes += Line.size();
    FLines.push_back(std::move(Line));
  }
  FWake.notify_one();
  return true;
}

std::uint64_t LineWriter::Dropped() const {
  std::lock_guard Guard(FLock);
  return FDropped;
}

// The note goes where the lines were missed: after the lines kept before them, before any line
// that comes later. It may go beyond the bound, by one line.
void LineWriter::SayDropped() {
  if (FUnsaid == 0) return;
  FLines.push_back(FNote(FUnsaid) + '\n');
  FBytes += FLines.back().size();
  FUnsaid = 0;
}

// Takes everything that waits at once and writes it in one go.
void LineWriter::Run() {
  std::unique_lock Guard(FLock);
  for (;;) {
    FWake.wait(Guard, [this] { return FEnding || !FLines.empty(); });
    if (FLines.empty()) break;  // ending, and everything written
    std::string Text;
    for (const std::string &Line : FLines) Text += Line;
    FLines.clear();
    FBytes = 0;
    Guard.unlock();
    const Outcome Written = FWrite(Text);
    Guard.lock();
    if (Written != Outcome::Written) {
      FOver = true;
      FLeft = true;
      FLines.clear();
      if (Written != Outcome::Stopped) {
        Guard.unlock();
        FFailed(Written);
        Guard.lock();
      }
      break;
    }
    // Writing works again: the lines that wait came before the drops still unsaid.
    SayDropped();
  }
  FEnded = true;
  FDone.notify_one();
}

}  // namespace kxcard
