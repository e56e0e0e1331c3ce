// The station's store of waiting events: an SQLite database (Debian's libsqlite3) in the spool
// directory, in WAL mode with synchronous=FULL, so an event whose transaction committed survives
// a crash or a power cut. A batch of events that arrive together is one transaction. An event is
// deleted once the broker acknowledged it.
//
// Every store has an identity, random, made with it: an event's id is STATION:IDENTITY:SEQ, and
// its sequence number only grows within the store and never wraps (past 2^63 - 1 nothing more is
// stored), so an id names one event across restarts, a store that was lost or moved away, and two
// boxes of the same name.
//
// A damaged database (quick_check at the start) is moved aside, kept under a name of its own, and
// a new store is started, so a damaged file never stops the station. The waiting events of the
// older store, one file per event in the same directory, are taken over once, in order.
//
// One thread at a time uses a spool; a lock file keeps a second kxcard off the same directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kxcard {

class Spool {
 public:
  struct Event {
    std::uint64_t Seq = 0;    // the store's order
    std::string Id;           // the id the event is published with (an old store's event keeps its own)
    std::string Card;         // the card object, as kxcard --json prints it
    std::int64_t StoredMs = 0;  // the wall clock when it was stored, ms since 1970
  };

  // What opening found besides the store itself.
  struct Found {
    std::string MovedAside;          // the damaged database, under its new name; empty: none
    std::size_t TakenOver = 0;       // events of the older store's files, now in the database
    std::size_t Dropped = 0;         // older files whose writing was cut short (never complete)
    std::vector<std::string> Notes;  // older files left where they are, and why
  };

  // Opens the store in Dir, creating the directory (mode 0700) and its parents as needed; nothing,
  // with the reason in Error, when it cannot be opened, written or locked.
  static std::unique_ptr<Spool> Open(const std::string &Dir, std::size_t Max, std::string &Error, Found &Found);
  ~Spool();
  Spool(const Spool &) = delete;
  Spool &operator=(const Spool &) = delete;

  // Stores as many of Cards as the bound leaves room for, in one transaction, stamped with NowMs,
  // each with the id STATION:IDENTITY:SEQ, and appends them to Stored; the rest are not stored
  // (Stored has fewer). False (Error) when the disk refused: then none is stored.
  bool Add(const std::vector<std::string> &Cards, std::string_view Station, std::int64_t NowMs,
           std::vector<Event> &Stored, std::string &Error);

  // Deletes the events once they were acknowledged, in one transaction; false (Error) when the
  // disk refused. A deletion that a power cut undoes sends the event once more, as a duplicate.
  bool Forget(const std::vector<std::uint64_t> &Seqs, std::string &Error);

  // Up to Count waiting events after the number After, oldest first.
  bool Load(std::uint64_t After, std::size_t Count, std::vector<Event> &Out, std::string &Error);

  // Closes the database and opens it again: what SQLite allocated while a long queue drained
  // goes with the old connection. False (Error) when it cannot be opened again.
  bool Reconnect(std::string &Error);

  std::size_t Size() const { return FCount; }
  const std::string &Dir() const { return FDir; }
  const std::string &Path() const { return FPath; }
  const std::string &Identity() const { return FIdentity; }
  // False once the database file was removed or replaced under kxcard (it writes into nothing).
  bool StillThere() const;

 private:
  Spool(std::string Dir, int DirFd, int LockFd, std::size_t Max);
  bool Connect(std::string &Error);
  bool Prepare(Found &Found, std::string &Error);
  bool Create(std::string &Error);
  bool TakeOver(Found &Found, std::string &Error);
  bool Exec(const char *Sql, std::string &Error);
  std::string Failure(const std::string &What) const;
  bool NewIdentity(std::string &Error);

  const std::string FDir;
  const std::string FPath;
  const int FDirFd;
  const int FLockFd;
  const std::size_t FMax;
  sqlite3 *FDb = nullptr;
  std::uint64_t FDev = 0;  // the database file, as opened
  std::uint64_t FIno = 0;
  std::string FIdentity;
  std::uint64_t FNext = 1;
  std::size_t FCount = 0;
};

// The older store's on-disk form of one event: a header line with the length and a CRC-32 of
// the payload, then the payload and a line end. Parse gives the payload, or nothing for anything else.
std::string SpoolRecord(std::string_view Payload);
bool ParseSpoolRecord(std::string_view Record, std::string &Payload);

}  // namespace kxcard
