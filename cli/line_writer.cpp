#include "line_writer.h"

namespace kxcard {

namespace {

constexpr std::chrono::seconds kDefaultGrace{2};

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
  if (FThread.joinable()) Finish(kDefaultGrace);
}

bool LineWriter::Finish(std::chrono::milliseconds Grace) {
  std::unique_lock Guard(FLock);
  FEnding = true;
  FWake.notify_one();
  if (!FDone.wait_for(Guard, Grace, [this] { return FEnded; })) {
    Guard.unlock();
    FStop();
    Guard.lock();
  }
  Guard.unlock();
  FThread.join();
  return !FLeft && FUnsaid == 0;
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
