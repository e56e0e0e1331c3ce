// The station's waiting events on disk: each card event is written to a file of its own and
// flushed to the disk (fsync, then a rename and the directory flushed) before it is sent, and is
// deleted once the broker acknowledged it. So a crash or a power cut loses no stored event, and a
// file is either whole or was never there; a file that is cut short or holds anything else is
// damage, never taken for an empty queue. Sequence numbers only grow, across restarts, because
// the next one is reserved on disk in blocks before it is used.
//
// One thread at a time uses a spool; a lock file keeps a second kxcard off the same directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kxcard {

class Spool {
 public:
  struct Event {
    std::uint64_t Seq;
    std::string Payload;
  };

  // Opens the store in Dir, creating the directory (mode 0700) and its parents as needed; nothing,
  // with the reason in Error, when it cannot be opened, written or locked, or holds a damaged file.
  // Dropped counts the events whose writing was cut short (they were never complete, nor sent).
  static std::unique_ptr<Spool> Open(const std::string &Dir, std::size_t Max, std::string &Error, std::size_t &Dropped);
  ~Spool();
  Spool(const Spool &) = delete;
  Spool &operator=(const Spool &) = delete;

  enum class Added { Stored, Full, Failed };

  // Stores the event whose text MakePayload gives for the next sequence number. Full: Max events
  // wait already; Failed: the disk refused it (Error says why). Neither uses up a number.
  Added Add(const std::function<std::string(std::uint64_t)> &MakePayload, std::string &Error);

  // Deletes the event once it was acknowledged; false (Error) when the disk refused.
  bool Forget(std::uint64_t Seq, std::string &Error);

  // The waiting events, oldest first.
  const std::deque<Event> &Waiting() const { return FWaiting; }
  const std::string &Dir() const { return FDir; }

 private:
  Spool(std::string Dir, int DirFd, int LockFd, std::size_t Max);
  bool Load(std::string &Error, std::size_t &Dropped);
  bool Reserve(std::string &Error);
  bool WriteDurably(const std::string &Name, std::string_view Content, std::string &Error);

  const std::string FDir;
  const int FDirFd;
  const int FLockFd;
  const std::size_t FMax;
  std::deque<Event> FWaiting;
  std::uint64_t FNext = 1;      // the next sequence number
  std::uint64_t FReserved = 1;  // numbers below it may have been used, by this run or an earlier one
};

// The on-disk form of one event: a header line with the length and a CRC-32 of the payload, then
// the payload and a line end. Parse gives the payload, or nothing for anything else.
std::string SpoolRecord(std::string_view Payload);
bool ParseSpoolRecord(std::string_view Record, std::string &Payload);

}  // namespace kxcard
