#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "common/parse.h"
#include "station/libraries.h"
#include "station/spool.h"

namespace kxcard {

namespace {

const SqliteLibrary *Lite = nullptr;  // loaded by the first Spool::Open, before any other use

constexpr const char *kDatabase = "events.sqlite";
// Every connection's journal and the durability of its writes (a deletion relaxes the latter
// for its own transaction).
constexpr const char *kDurable = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL";
constexpr const char *kLockFile = "lock";
constexpr std::uint64_t kLastSeq = INT64_MAX;  // SQLite's integers are signed 64-bit
// The older store: one file per event, and the next sequence number.
constexpr const char *kSequenceFile = "sequence";
constexpr std::string_view kEventSuffix = ".event";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kRecordMagic = "kxcard-event 1 ";
constexpr std::size_t kSeqDigits = 20;
constexpr std::size_t kMaxRecord = 1 << 20;

std::uint32_t Crc32(std::string_view Data) {
  std::uint32_t Crc = 0xFFFFFFFF;
  for (const unsigned char C : Data) {
    Crc ^= C;
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ (0xEDB88320 & (0 - (Crc & 1)));
  }
  return ~Crc;
}

std::string Reason(const std::string &What) { return What + ": " + std::strerror(errno); }

// The sequence number of an older event file's name, or nothing for any other name.
std::optional<std::uint64_t> EventSeq(std::string_view Name) {
  if (Name.size() != kSeqDigits + kEventSuffix.size() || !Name.ends_with(kEventSuffix)) return std::nullopt;
  return ParseInteger<std::uint64_t>(Name.substr(0, kSeqDigits), 1, UINT64_MAX);
}

// Creates Dir and its missing parents, each private to its owner.
bool MakeDirs(const std::string &Dir, std::string &Error) {
  for (std::size_t Slash = Dir.find('/', 1);; Slash = Dir.find('/', Slash + 1)) {
    const std::string Part = Dir.substr(0, Slash);
    if (mkdir(Part.c_str(), 0700) != 0 && errno != EEXIST) {
      Error = Reason("cannot create the spool directory " + Part);
      return false;
    }
    if (Slash == std::string::npos) return true;
  }
}

// The whole of a small file of the directory; the reason when it cannot be read.
std::optional<std::string> ReadFile(int DirFd, const std::string &Name, std::string &Content) {
  const int Fd = openat(DirFd, Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (Fd < 0) return std::strerror(errno);
  Content.clear();
  char Buf[4096];
  ssize_t N;
  while ((N = read(Fd, Buf, sizeof Buf)) > 0 && Content.size() <= kMaxRecord) Content.append(Buf, N);
  const int Saved = errno;
  close(Fd);
  if (N < 0) return std::strerror(Saved);
  if (Content.size() > kMaxRecord) return "larger than " + std::to_string(kMaxRecord) + " bytes, no event of kxcard";
  return std::nullopt;
}

// A prepared statement, finalized with its scope.
class Statement {
 public:
  Statement(sqlite3 *Db, const char *Sql) { Lite->sqlite3_prepare_v2(Db, Sql, -1, &FStmt, nullptr); }
  ~Statement() { Lite->sqlite3_finalize(FStmt); }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  explicit operator bool() const { return FStmt != nullptr; }
  sqlite3_stmt *operator*() const { return FStmt; }
  Statement &Bind(int Index, std::int64_t Value) {
    Lite->sqlite3_bind_int64(FStmt, Index, Value);
    return *this;
  }
  Statement &Bind(int Index, std::string_view Text) {
    Lite->sqlite3_bind_text(FStmt, Index, Text.data(), static_cast<int>(Text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Runs a statement that returns no rows, ready to run again.
  bool Run() {
    const int Rc = Lite->sqlite3_step(FStmt);
    Lite->sqlite3_reset(FStmt);
    return Rc == SQLITE_DONE;
  }
  std::string Text(int Column) const {
    const auto *Data = reinterpret_cast<const char *>(Lite->sqlite3_column_text(FStmt, Column));
    return Data ? std::string(Data, Lite->sqlite3_column_bytes(FStmt, Column)) : std::string();
  }

 private:
  sqlite3_stmt *FStmt = nullptr;
};

// The UTC moment as 20270104T031500Z, for the name of a damaged database moved aside.
std::string UtcStamp() {
  const std::time_t Now = std::time(nullptr);
  std::tm Utc{};
  gmtime_r(&Now, &Utc);
  char Text[32];
  std::strftime(Text, sizeof Text, "%Y%m%dT%H%M%SZ", &Utc);
  return Text;
}

}  // namespace

std::string SpoolRecord(std::string_view Payload) {
  char Header[64];
  std::snprintf(Header, sizeof Header, "%zu %08" PRIx32 "\n", Payload.size(), Crc32(Payload));
  return std::string(kRecordMagic) + Header + std::string(Payload) + "\n";
}

bool ParseSpoolRecord(std::string_view Record, std::string &Payload) {
  if (!Record.starts_with(kRecordMagic)) return false;
  Record.remove_prefix(kRecordMagic.size());
  const auto Blank = Record.find(' ');
  const auto End = Record.find('\n');
  if (Blank == std::string_view::npos || End == std::string_view::npos || Blank > End || End - Blank != 9) return false;
  const auto Size = ParseInteger<std::size_t>(Record.substr(0, Blank), 0, kMaxRecord);
  const auto Crc = Record.substr(Blank + 1, 8);
  const std::string_view Body = Record.substr(End + 1);
  if (!Size || Body.size() != *Size + 1 || Body.back() != '\n') return false;
  char Expected[16];
  std::snprintf(Expected, sizeof Expected, "%08" PRIx32, Crc32(Body.substr(0, *Size)));
  if (Crc != Expected) return false;
  Payload = std::string(Body.substr(0, *Size));
  return true;
}

Spool::Spool(std::string Dir, int DirFd, int LockFd, std::size_t Max)
    : FDir(Dir), FPath(Dir + "/" + kDatabase), FDirFd(DirFd), FLockFd(LockFd), FMax(Max) {}

Spool::~Spool() {
  Lite->sqlite3_close_v2(FDb);
  close(FLockFd);
  close(FDirFd);
}

std::unique_ptr<Spool> Spool::Open(const std::string &Dir, std::size_t Max, std::string &Error, Found &Found) {
  Found = {};
  if (Lite == nullptr) {
    if ((Lite = Sqlite(Error)) == nullptr) return nullptr;
    // No bulk allocation for the page cache: SQLite keeps that block, touched, until the database
    // is closed, so a drained queue could not give it back; page by page it can.
    Lite->sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void *>(nullptr), 0, 0);
  }
  if (Dir.empty() || !MakeDirs(Dir, Error)) {
    if (Dir.empty()) Error = "the spool directory is empty";
    return nullptr;
  }
  const int DirFd = open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DirFd < 0) {
    Error = Reason("cannot open the spool directory " + Dir);
    return nullptr;
  }
  const int LockFd = openat(DirFd, kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (LockFd < 0) {
    Error = Reason("cannot write in the spool directory " + Dir);
    close(DirFd);
    return nullptr;
  }
  if (flock(LockFd, LOCK_EX | LOCK_NB) != 0) {
    Error = errno == EWOULDBLOCK ? "the spool directory " + Dir + " is in use by another kxcard"
                                 : Reason("cannot lock the spool directory " + Dir);
    close(LockFd);
    close(DirFd);
    return nullptr;
  }
  std::unique_ptr<Spool> Store(new Spool(Dir, DirFd, LockFd, Max));
  if (!Store->Prepare(Found, Error) || !Store->TakeOver(Found, Error)) return nullptr;
  return Store;
}

std::string Spool::Failure(const std::string &What) const {
  return What + " in the spool " + FPath + ": " + (FDb ? Lite->sqlite3_errmsg(FDb) : "out of memory");
}

bool Spool::Exec(const char *Sql, std::string &Error) {
  if (Lite->sqlite3_exec(FDb, Sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  Error = Failure("cannot store");
  return false;
}

// Opens the connection to the database file, with the settings that last as long as it does.
bool Spool::Connect(std::string &Error) {
  const int Flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
  if (Lite->sqlite3_open_v2(FPath.c_str(), &FDb, Flags, nullptr) != SQLITE_OK) {
    Error = Failure("cannot open the database");
    return false;
  }
  Lite->sqlite3_extended_result_codes(FDb, 1);
  Lite->sqlite3_busy_timeout(FDb, 1000);
  // A small cache from the first read on, so memory stays low: the queue is read and deleted in
  // order, and a few pages of the tree hold what the next window needs. Neither reads the file.
  std::string Ignored;
  Exec("PRAGMA cache_size=-64; PRAGMA journal_size_limit=1048576", Ignored);
  return true;
}

bool Spool::Reconnect(std::string &Error) {
  Lite->sqlite3_close_v2(FDb);
  FDb = nullptr;
  return Connect(Error) && Exec(kDurable, Error);
}

// Opens the database, or makes it: a damaged one is moved aside first.
bool Spool::Prepare(Found &Found, std::string &Error) {
  struct stat Info;
  const bool Existed = fstatat(FDirFd, kDatabase, &Info, AT_SYMLINK_NOFOLLOW) == 0;
  if (Existed && !S_ISREG(Info.st_mode)) {
    Error = "the spool " + FPath + " is not a regular file";
    return false;
  }
  if (!Connect(Error)) return false;
  if (Existed) {
    // What quick_check says of the file, or an error of the disk (which is no damage).
    Statement Check(FDb, "PRAGMA quick_check");
    std::string Verdict = "not a database";
    int Rc = SQLITE_NOTADB;
    if (Check) {
      Rc = Lite->sqlite3_step(*Check);
      if (Rc == SQLITE_ROW) Verdict = Check.Text(0);
    } else {
      Rc = Lite->sqlite3_errcode(FDb);
    }
    const int Primary = Rc & 0xFF;
    if (Primary != SQLITE_ROW && Primary != SQLITE_CORRUPT && Primary != SQLITE_NOTADB) {
      Error = Failure("cannot read the database");
      return false;
    }
    Statement Meta(FDb, "SELECT value FROM meta WHERE key = 'identity'");
    const bool Ours = Meta && Lite->sqlite3_step(*Meta) == SQLITE_ROW && Meta.Text(0).size() == 16;
    if (Verdict != "ok" || !Ours) {
      Lite->sqlite3_close_v2(FDb);
      FDb = nullptr;
      Found.MovedAside = FPath + ".damaged-" + UtcStamp();
      for (const std::string Suffix : {"", "-wal", "-shm"}) {
        const std::string From = FPath + Suffix, To = Found.MovedAside + Suffix;
        if (rename(From.c_str(), To.c_str()) != 0 && errno != ENOENT) {
          Error = Reason("cannot move the damaged spool " + From + " aside");
          return false;
        }
      }
      return Connect(Error) && Create(Error);
    }
  }
  if (!Existed) return Create(Error);
  if (!Exec(kDurable, Error)) return false;
  Statement Meta(FDb, "SELECT (SELECT value FROM meta WHERE key = 'identity'), (SELECT value FROM meta WHERE key = 'next'),"
                      " (SELECT count(*) FROM events)");
  if (!Meta || Lite->sqlite3_step(*Meta) != SQLITE_ROW) {
    Error = Failure("cannot read the database");
    return false;
  }
  FIdentity = Meta.Text(0);
  FNext = static_cast<std::uint64_t>(std::max<sqlite3_int64>(1, Lite->sqlite3_column_int64(*Meta, 1)));
  FCount = static_cast<std::size_t>(Lite->sqlite3_column_int64(*Meta, 2));
  if (fstatat(FDirFd, kDatabase, &Info, AT_SYMLINK_NOFOLLOW) == 0) FDev = Info.st_dev, FIno = Info.st_ino;
  return true;
}

bool Spool::Create(std::string &Error) {
  // auto_vacuum before the first table: the space of a drained queue goes back to the disk.
  if (!Exec("PRAGMA auto_vacuum=INCREMENTAL", Error) || !Exec(kDurable, Error) ||
      !Exec("BEGIN IMMEDIATE;"
            " CREATE TABLE meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
            " CREATE TABLE events(seq INTEGER PRIMARY KEY, id TEXT NOT NULL, card TEXT NOT NULL, stored_ms INTEGER NOT NULL);"
            " INSERT INTO meta VALUES ('next', 1);",
            Error) ||
      !NewIdentity(Error) || !Exec("COMMIT", Error)) {
    return false;
  }
  FNext = 1;
  FCount = 0;
  struct stat Info;
  if (fstatat(FDirFd, kDatabase, &Info, AT_SYMLINK_NOFOLLOW) == 0) FDev = Info.st_dev, FIno = Info.st_ino;
  return true;
}

// Inside a transaction: a new random identity, numbered from 1.
bool Spool::NewIdentity(std::string &Error) {
  unsigned char Random[8];
  if (getrandom(Random, sizeof Random, 0) != sizeof Random) {
    Error = Reason("cannot make the spool's identity");
    return false;
  }
  char Hex[17];
  for (std::size_t I = 0; I < sizeof Random; ++I) std::snprintf(Hex + 2 * I, 3, "%02x", Random[I]);
  Statement Set(FDb, "INSERT OR REPLACE INTO meta VALUES ('identity', ?1), ('next', 1)");
  if (!Set || !Set.Bind(1, std::string_view(Hex, 16)).Run()) {
    Error = Failure("cannot store");
    return false;
  }
  FIdentity.assign(Hex, 16);
  FNext = 1;
  return true;
}

// The older store's waiting events, oldest first, into the database in one transaction; then
// their files go. The highest number taken over is kept, so a file that could not be deleted is
// never taken over twice.
bool Spool::TakeOver(Found &Found, std::string &Error) {
  const int ListFd = dup(FDirFd);
  DIR *List = ListFd < 0 ? nullptr : fdopendir(ListFd);
  if (List == nullptr) {
    if (ListFd >= 0) close(ListFd);
    Error = Reason("cannot read the spool directory " + FDir);
    return false;
  }
  struct Old {
    std::uint64_t Seq;
    std::string Name;
  };
  std::vector<Old> Events;        // named only: each is read as it goes into the database
  std::vector<std::string> Gone;  // files to delete once their events are in the database
  while (const dirent *Entry = readdir(List)) {
    const std::string Name = Entry->d_name;
    if (Name.starts_with(".") && Name.ends_with(kTempSuffix)) {
      if (Name.ends_with(std::string(kEventSuffix) + std::string(kTempSuffix))) ++Found.Dropped;
      Gone.push_back(Name);
    } else if (Name == kSequenceFile) {
      Gone.push_back(Name);
    } else if (const auto Seq = EventSeq(Name)) {
      Events.push_back({*Seq, Name});
    }
  }
  closedir(List);
  if (Events.empty() && Gone.empty()) return true;
  std::sort(Events.begin(), Events.end(), [](const Old &A, const Old &B) { return A.Seq < B.Seq; });
  Statement Done(FDb, "SELECT coalesce((SELECT value FROM meta WHERE key = 'taken_over'), 0)");
  const std::uint64_t Taken = Done && Lite->sqlite3_step(*Done) == SQLITE_ROW ? Lite->sqlite3_column_int64(*Done, 0) : 0;
  if (!Exec("BEGIN IMMEDIATE", Error)) return false;
  Statement Insert(FDb, "INSERT INTO events VALUES (?1, ?2, ?3, ?4)");
  Statement Mark(FDb, "INSERT OR REPLACE INTO meta VALUES ('taken_over', ?1), ('next', ?2)");
  bool Ok = Insert && Mark;
  std::uint64_t Highest = Taken;
  const std::int64_t Now = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  std::string Content, Payload;
  for (const Old &E : Events) {
    if (!Ok) break;
    if (E.Seq <= Taken) {
      Gone.push_back(E.Name);
      continue;
    }
    if (const auto Why = ReadFile(FDirFd, E.Name, Content)) {
      Found.Notes.push_back("the old spool file " + FDir + "/" + E.Name + " cannot be read (" + *Why + "); left where it is");
      continue;
    }
    if (!ParseSpoolRecord(Content, Payload)) {
      Found.Notes.push_back("the old spool file " + FDir + "/" + E.Name +
                            " is damaged (cut short, or not an event of kxcard); left where it is");
      continue;
    }
    // {"id":"STATION:SEQ",...}: the id it had stays, so a consumer that saw it drops it.
    std::string Id, Card = Payload;
    constexpr std::string_view Head = "{\"id\":\"";
    if (const auto Quote = Payload.find("\",", Head.size()); Payload.starts_with(Head) && Quote != std::string::npos) {
      Id = Payload.substr(Head.size(), Quote - Head.size());
      Card = "{" + Payload.substr(Quote + 2);
    }
    Ok = FNext < kLastSeq && Insert.Bind(1, static_cast<std::int64_t>(FNext)).Bind(2, Id).Bind(3, Card).Bind(4, Now).Run();
    Gone.push_back(E.Name);
    ++FNext;
    ++Found.TakenOver;
    Highest = E.Seq;
  }
  Ok = Ok && Mark.Bind(1, static_cast<std::int64_t>(Highest)).Bind(2, static_cast<std::int64_t>(FNext)).Run();
  if (!Ok || !Exec("COMMIT", Error)) {
    if (Ok) Error = Failure("cannot take over the old spool's events");
    Exec("ROLLBACK", Content);
    return false;
  }
  FCount += Found.TakenOver;
  for (const std::string &Name : Gone) unlinkat(FDirFd, Name.c_str(), 0);
  fsync(FDirFd);
  return true;
}

bool Spool::StillThere() const {
  struct stat Info;
  return fstatat(FDirFd, kDatabase, &Info, AT_SYMLINK_NOFOLLOW) == 0 && Info.st_dev == FDev && Info.st_ino == FIno &&
         fstatat(AT_FDCWD, FDir.c_str(), &Info, 0) == 0;
}

bool Spool::Add(const std::vector<std::string> &Cards, std::string_view Station, std::int64_t NowMs,
                std::vector<Event> &Stored, std::string &Error) {
  const std::size_t Room = FMax > FCount ? FMax - FCount : 0;
  const std::size_t Count = std::min(Room, Cards.size());
  if (Count == 0) return true;
  const std::uint64_t OldNext = FNext;
  std::vector<Event> Batch;
  bool Ok = Exec("BEGIN IMMEDIATE", Error);
  Statement Insert(FDb, "INSERT INTO events VALUES (?1, ?2, ?3, ?4)");
  Statement Next(FDb, "UPDATE meta SET value = ?1 WHERE key = 'next'");
  Ok = Ok && Insert && Next;
  for (std::size_t I = 0; Ok && I < Count; ++I) {
    if (FNext >= kLastSeq) {  // never wraps (at a thousand taps a second, in 292 million years)
      Error = "the sequence numbers of the spool " + FPath + " are used up: move it aside for a new one";
      Ok = false;
      break;
    }
    Event E{FNext, std::string(Station) + ":" + FIdentity + ":" + std::to_string(FNext), Cards[I], NowMs};
    Ok = Insert.Bind(1, static_cast<std::int64_t>(E.Seq)).Bind(2, E.Id).Bind(3, E.Card).Bind(4, NowMs).Run();
    ++FNext;
    Batch.push_back(std::move(E));
  }
  Ok = Ok && Next.Bind(1, static_cast<std::int64_t>(FNext)).Run();
  if (!Ok || !Exec("COMMIT", Error)) {
    if (Error.empty()) Error = Failure("cannot store");
    std::string Ignored;
    Exec("ROLLBACK", Ignored);
    FNext = OldNext;
    return false;
  }
  FCount += Count;
  for (Event &E : Batch) Stored.push_back(std::move(E));
  return true;
}

bool Spool::Forget(const std::vector<std::uint64_t> &Seqs, std::string &Error) {
  if (Seqs.empty()) return true;
  // Without a flush of its own: the next stored event's flush takes it along, and a deletion
  // lost to a power cut only sends an event twice.
  bool Ok = Exec("PRAGMA synchronous=NORMAL; BEGIN IMMEDIATE", Error);
  Statement Delete(FDb, "DELETE FROM events WHERE seq = ?1");
  std::size_t Deleted = 0;
  for (std::size_t I = 0; Ok && Delete && I < Seqs.size(); ++I) {
    Ok = Delete.Bind(1, static_cast<std::int64_t>(Seqs[I])).Run();
    Deleted += static_cast<std::size_t>(Lite->sqlite3_changes(FDb));
  }
  Ok = Ok && Delete && Exec("COMMIT", Error);
  if (!Ok) {
    if (Error.empty()) Error = Failure("cannot delete acknowledged events");
    std::string Ignored;
    Exec("ROLLBACK", Ignored);
  } else {
    FCount -= std::min(FCount, Deleted);
  }
  std::string Ignored;
  Exec("PRAGMA synchronous=FULL", Ignored);
  if (Ok && FCount == 0) {
    // A drained queue gives its pages and SQLite's cache back.
    Exec("PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE)", Ignored);
    Lite->sqlite3_db_release_memory(FDb);
  }
  return Ok;
}

bool Spool::Load(std::uint64_t After, std::size_t Count, std::vector<Event> &Out, std::string &Error) {
  Statement Select(FDb, "SELECT seq, id, card, stored_ms FROM events WHERE seq > ?1 ORDER BY seq LIMIT ?2");
  if (!Select) {
    Error = Failure("cannot read");
    return false;
  }
  Select.Bind(1, static_cast<std::int64_t>(std::min<std::uint64_t>(After, kLastSeq)))
      .Bind(2, static_cast<std::int64_t>(Count));
  int Rc;
  while ((Rc = Lite->sqlite3_step(*Select)) == SQLITE_ROW) {
    Out.push_back({static_cast<std::uint64_t>(Lite->sqlite3_column_int64(*Select, 0)), Select.Text(1), Select.Text(2),
                   Lite->sqlite3_column_int64(*Select, 3)});
  }
  if (Rc != SQLITE_DONE) {
    Error = Failure("cannot read");
    return false;
  }
  return true;
}

}  // namespace kxcard
