#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/parse.h"
#include "station/spool.h"

namespace kxcard {

namespace {

constexpr std::uint64_t kReserveBlock = 1000;  // sequence numbers reserved with one write
constexpr const char *kSequenceFile = "sequence";
constexpr const char *kLockFile = "lock";
constexpr std::string_view kEventSuffix = ".event";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kRecordMagic = "kxcard-event 1 ";
constexpr std::size_t kSeqDigits = 20;  // every 64-bit number, so names sort as numbers do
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

std::string EventName(std::uint64_t Seq) {
  char Name[32];
  std::snprintf(Name, sizeof Name, "%020" PRIu64, Seq);
  return Name + std::string(kEventSuffix);
}

// The sequence number of an event file's name, or nothing for any other name.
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

// The whole of a small file of the directory; false for a file that cannot be read.
bool ReadFile(int DirFd, const std::string &Name, std::string &Content) {
  const int Fd = openat(DirFd, Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (Fd < 0) return false;
  Content.clear();
  char Buf[4096];
  ssize_t N;
  while ((N = read(Fd, Buf, sizeof Buf)) > 0 && Content.size() <= kMaxRecord) Content.append(Buf, N);
  const bool Ok = N == 0;
  close(Fd);
  return Ok && Content.size() <= kMaxRecord;
}

bool WriteAll(int Fd, std::string_view Data) {
  while (!Data.empty()) {
    const ssize_t N = write(Fd, Data.data(), Data.size());
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Data.remove_prefix(static_cast<std::size_t>(N));
  }
  return true;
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
    : FDir(std::move(Dir)), FDirFd(DirFd), FLockFd(LockFd), FMax(Max) {}

Spool::~Spool() {
  close(FLockFd);
  close(FDirFd);
}

std::unique_ptr<Spool> Spool::Open(const std::string &Dir, std::size_t Max, std::string &Error, std::size_t &Dropped) {
  Dropped = 0;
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
  if (!Store->Load(Error, Dropped) || !Store->Reserve(Error)) return nullptr;
  return Store;
}

bool Spool::Load(std::string &Error, std::size_t &Dropped) {
  const int ListFd = dup(FDirFd);
  DIR *List = ListFd < 0 ? nullptr : fdopendir(ListFd);
  if (List == nullptr) {
    if (ListFd >= 0) close(ListFd);
    Error = Reason("cannot read the spool directory " + FDir);
    return false;
  }
  std::uint64_t Recorded = 1;
  bool Ok = true;
  std::string Content;
  // readdir ends with nothing both at the end and on an error, which errno tells apart: an error
  // taken for the end would be an empty queue.
  errno = 0;
  while (const dirent *Entry = readdir(List)) {
    const std::string Name = Entry->d_name;
    const auto Damaged = [&](const std::string &What) {
      Error = "the spool file " + FDir + "/" + Name + " is damaged (" + What +
              "); kxcard cannot tell which events it held. Move it away to go on without them";
      Ok = false;
    };
    if (Name.starts_with(".") && Name.ends_with(kTempSuffix)) {
      // A write that was cut short: its event was never complete, so never sent.
      if (Name.ends_with(std::string(kEventSuffix) + std::string(kTempSuffix))) ++Dropped;
      unlinkat(FDirFd, Name.c_str(), 0);
    } else if (Name == kSequenceFile) {
      std::optional<std::uint64_t> Next;
      if (ReadFile(FDirFd, Name, Content) && Content.starts_with("next ") && Content.ends_with("\n")) {
        Next = ParseInteger<std::uint64_t>(std::string_view(Content).substr(5, Content.size() - 6), 1, UINT64_MAX);
      }
      if (!Next) Damaged("not a sequence number");
      Recorded = Next.value_or(1);
    } else if (const auto Seq = EventSeq(Name)) {
      std::string Payload;
      if (!ReadFile(FDirFd, Name, Content)) {
        Error = Reason("cannot read the spool file " + FDir + "/" + Name);
        Ok = false;
      } else if (!ParseSpoolRecord(Content, Payload)) {
        Damaged("cut short, or not an event of kxcard");
      } else {
        FWaiting.push_back({*Seq, std::move(Payload)});
      }
    }
    if (!Ok) break;
    errno = 0;
  }
  if (Ok && errno != 0) {
    Error = Reason("cannot read the spool directory " + FDir);
    Ok = false;
  }
  closedir(List);
  if (!Ok) return false;
  std::sort(FWaiting.begin(), FWaiting.end(), [](const Event &A, const Event &B) { return A.Seq < B.Seq; });
  FNext = std::max(Recorded, FWaiting.empty() ? 1 : FWaiting.back().Seq + 1);
  FReserved = FNext;
  return true;
}

bool Spool::Reserve(std::string &Error) {
  const std::uint64_t Limit = FNext + kReserveBlock;
  if (!WriteDurably(kSequenceFile, "next " + std::to_string(Limit) + "\n", Error)) return false;
  FReserved = Limit;
  return true;
}

bool Spool::WriteDurably(const std::string &Name, std::string_view Content, std::string &Error) {
  const std::string Temp = "." + Name + std::string(kTempSuffix);
  const int Fd = openat(FDirFd, Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (Fd < 0) {
    Error = Reason("cannot write in the spool directory " + FDir);
    return false;
  }
  const bool Written = WriteAll(Fd, Content) && fsync(Fd) == 0;
  const int Saved = errno;
  close(Fd);
  if (!Written || renameat(FDirFd, Temp.c_str(), FDirFd, Name.c_str()) != 0 || fsync(FDirFd) != 0) {
    if (!Written) errno = Saved;
    Error = Reason("cannot store " + FDir + "/" + Name);
    unlinkat(FDirFd, Temp.c_str(), 0);
    return false;
  }
  return true;
}

Spool::Added Spool::Add(const std::function<std::string(std::uint64_t)> &MakePayload, std::string &Error) {
  if (FWaiting.size() >= FMax) return Added::Full;
  if (FNext >= FReserved && !Reserve(Error)) return Added::Failed;
  std::string Payload = MakePayload(FNext);
  if (!WriteDurably(EventName(FNext), SpoolRecord(Payload), Error)) return Added::Failed;
  FWaiting.push_back({FNext++, std::move(Payload)});
  return Added::Stored;
}

bool Spool::Forget(std::uint64_t Seq, std::string &Error) {
  const auto It = std::lower_bound(FWaiting.begin(), FWaiting.end(), Seq,
                                   [](const Event &E, std::uint64_t S) { return E.Seq < S; });
  if (It == FWaiting.end() || It->Seq != Seq) return true;
  // No flush: should a power cut undo the deletion, the event is sent once more, as a duplicate.
  if (unlinkat(FDirFd, EventName(Seq).c_str(), 0) != 0 && errno != ENOENT) {
    Error = Reason("cannot delete " + FDir + "/" + EventName(Seq));
    return false;
  }
  FWaiting.erase(It);
  return true;
}

}  // namespace kxcard
