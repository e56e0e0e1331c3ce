// kxcard's output lines, written by a thread of their own: the host thread hands each line over
// and never waits, so an output that stops taking lines (a pipe nobody reads, a terminal paused
// with Ctrl+S, a stalled log reader) never holds the web bridge or the station, which the host
// thread feeds too. The lines wait in a bounded buffer; a line that does not fit is dropped and
// counted, and once writing goes on, one line says how many were.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kxcard {

class LineWriter {
 public:
  enum class Outcome { Written, Stopped, Failed, BrokenPipe };
  // Writes all of the text (lines with their ends); may wait as long as the output takes.
  using Sink = std::function<Outcome(const std::string &Text)>;
  // The line, without its end, that says Count lines were dropped.
  using DropNote = std::function<std::string(std::uint64_t Count)>;

  // MaxBytes: what may wait at most. Failed is called once, on the writing thread, when the
  // output fails; it must not block. Stop, from any thread, makes a write under way return
  // Stopped.
  LineWriter(Sink Write, DropNote Note, std::size_t MaxBytes, std::function<void(Outcome)> Failed,
             std::function<void()> Stop);
  // Finish with a grace of a few seconds, unless it was called.
  ~LineWriter();

  // Host thread, at the end: waits up to Grace until every line that waits was written, then
  // stops the sink and ends the thread. False when lines were left unwritten so.
  bool Finish(std::chrono::milliseconds Grace);
  LineWriter(const LineWriter &) = delete;
  LineWriter &operator=(const LineWriter &) = delete;

  // Host thread, never waiting: the line, without its end. False when it was dropped.
  bool Add(std::string Line);

  // Lines that were dropped, so far.
  std::uint64_t Dropped() const;

 private:
  void Run();
  // With FLock held: the note of the lines dropped since the last, if any.
  void SayDropped();

  const Sink FWrite;
  const DropNote FNote;
  const std::size_t FMaxBytes;
  const std::function<void(Outcome)> FFailed;
  const std::function<void()> FStop;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::condition_variable FDone;  // the thread ended
  std::deque<std::string> FLines;  // each with its end
  std::size_t FBytes = 0;          // of FLines
  std::uint64_t FDropped = 0;      // all so far
  std::uint64_t FUnsaid = 0;       // dropped since the last note
  bool FEnding = false;
  bool FOver = false;  // the output failed or was stopped: nothing more is written
  bool FLeft = false;  // lines were left unwritten at the end
  bool FEnded = false; // the thread ended
  std::thread FThread;  // last: starts once the rest is made
};

}  // namespace kxcard
