#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "station/libraries.h"
#include "station/mqtt_payload.h"
#include "station/spool.h"
#include "station/station.h"

namespace kxcard {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const MosquittoLibrary *Mq = nullptr;  // loaded by Station::Start, before any other use

constexpr auto kFirstRetry = 1s;
constexpr auto kLastRetry = 60s;
constexpr int kKeepAliveSeconds = 30;
constexpr std::size_t kMaxInFlight = 32;  // card events sent and not yet acknowledged
constexpr std::size_t kWindow = 64;       // stored events handed to the network thread at once
constexpr auto kAckBound = 30s;           // for the oldest in flight, else the connection is dead
constexpr auto kConnectBound = 20s;       // for the broker's answer to a connection
constexpr auto kStopGrace = 2s;           // for acknowledgements at a clean stop
constexpr auto kTick = 1s;                // keep-alive and time-out checks
constexpr auto kStoreRetry = 5s;          // opening a store that was lost again
constexpr auto kIdleTrim = 1s;            // of quiet after work, before the heap is trimmed
constexpr std::size_t kMaxPassword = 65536;

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string HostName() {
  char Name[256] = {};
  if (gethostname(Name, sizeof Name - 1) != 0) return {};
  return Name;
}

// A short stable identifier of the machine: 6 hex digits of a hash of systemd's machine id
// (never the id itself, which is meant to stay private), or nothing without one.
std::string MachineTag() {
  for (const char *Path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string Id;
    std::ifstream File(Path);
    if (File >> Id && Id.size() >= 16) {
      std::uint64_t Hash = 0xcbf29ce484222325;
      for (const char C : "kxcard station " + Id) Hash = (Hash ^ static_cast<unsigned char>(C)) * 0x100000001b3;
      char Hex[8];
      std::snprintf(Hex, sizeof Hex, "%06llx", static_cast<unsigned long long>(Hash >> 40));
      return Hex;
    }
  }
  return {};
}

// The service's state directory, else the user's.
std::string DefaultSpoolDir() {
  if (const char *State = std::getenv("STATE_DIRECTORY"); State && *State == '/') {
    const std::string_view First(State, std::strcspn(State, ":"));  // systemd lists several with ':'
    return std::string(First);
  }
  if (const char *Xdg = std::getenv("XDG_STATE_HOME"); Xdg && *Xdg == '/') return std::string(Xdg) + "/kxcard";
  if (const char *Home = std::getenv("HOME"); Home && *Home == '/') return std::string(Home) + "/.local/state/kxcard";
  return {};
}

// The first line of a password file: a regular file that others cannot read (as ssh refuses a key
// that others may read), of at most kMaxPassword bytes.
bool ReadPasswordFile(const std::string &Path, std::string &Password, std::string &Error) {
  const std::string What = "the password file " + Path;
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat Info;
  if (Fd < 0 || fstat(Fd, &Info) != 0) {
    Error = "cannot read " + What + ": " + std::strerror(errno);
    if (Fd >= 0) close(Fd);
    return false;
  }
  char Mode[8];
  std::snprintf(Mode, sizeof Mode, "%04o", static_cast<unsigned>(Info.st_mode & 07777));
  if (!S_ISREG(Info.st_mode)) {
    Error = What + " is not a regular file";
  } else if (Info.st_mode & S_IRWXO) {
    Error = What + " may be read by every user of the machine (mode " + Mode + "): chmod o= " + Path +
            ", or pass it with systemd's LoadCredential=";
  } else if (Info.st_size > static_cast<off_t>(kMaxPassword)) {
    Error = What + " is too large (" + std::to_string(Info.st_size) + " bytes) to hold a password";
  }
  std::string Text;
  char Buf[4096];
  ssize_t N = 0;
  while (Error.empty() && (N = read(Fd, Buf, sizeof Buf)) > 0 && Text.size() <= kMaxPassword) Text.append(Buf, N);
  if (Error.empty() && N < 0) Error = "cannot read " + What + ": " + std::strerror(errno);
  close(Fd);
  if (!Error.empty()) return false;
  Text = Text.substr(0, Text.find('\n'));
  if (Text.ends_with("\r")) Text.pop_back();
  Password = std::move(Text);
  return true;
}

// The password: --mqtt-password-file, else systemd's credential (an empty first line there is
// the unit's default: none), else the environment variable.
bool TakePassword(const MqttOptions &Opts, std::optional<std::string> &Password, std::string &Error) {
  if (!Opts.PasswordFile.empty() && Opts.User.empty()) {
    Error = "--mqtt-password-file needs a user name: mqtt://USER@HOST";
    return false;
  }
  if (Opts.User.empty()) return true;
  std::string Text;
  if (!Opts.PasswordFile.empty()) {
    if (!ReadPasswordFile(Opts.PasswordFile, Text, Error)) return false;
    Password = std::move(Text);
    return true;
  }
  if (const char *Dir = std::getenv("CREDENTIALS_DIRECTORY"); Dir && *Dir == '/') {
    const std::string Credential = std::string(Dir) + "/" + kMqttPasswordCredential;
    if (access(Credential.c_str(), F_OK) == 0) {
      if (!ReadPasswordFile(Credential, Text, Error)) return false;
      if (!Text.empty()) {
        Password = std::move(Text);
        return true;
      }
    }
  }
  if (const char *Env = std::getenv(kMqttPasswordVariable)) Password = Env;
  return true;
}

bool Readable(const std::string &Path, const char *Option, std::string &Error) {
  if (Path.empty() || access(Path.c_str(), R_OK) == 0) return true;
  Error = std::string("cannot read ") + Option + " " + Path + ": " + std::strerror(errno);
  return false;
}

struct MosquittoFree {
  void operator()(mosquitto *Client) const { Mq->mosquitto_destroy(Client); }
};

// A card event on its way to the broker.
struct Outgoing {
  std::uint64_t Seq = 0;      // in the store named Store
  std::string Store;          // empty: not stored (the disk refused it)
  std::string Id;
  std::string Card;
  std::int64_t StoredMs = 0;  // the wall clock when it came
  std::optional<Clock::time_point> Came;  // the same on this run's clock, for events of this run
};

// What the host hands over: a card event and when it came.
struct Incoming {
  std::string Card;
  std::int64_t Ms;
  Clock::time_point At;
};

class MqttStation final : public Station {
 public:
  MqttStation(const MqttOptions &Opts, std::string Name, std::optional<std::string> Password,
              std::unique_ptr<Spool> Store, std::string MovedAside, const char *Version, const int Wake[2])
      : FOpts(Opts), FName(std::move(Name)), FPassword(std::move(Password)), FTopics(Opts.Prefix, FName),
        FVersion(Version), FDir(Store->Dir()), FClientId("kxcard-" + FName + "-" + Store->Identity()),
        FWakeRead(Wake[0]), FWakeWrite(Wake[1]), FSpool(std::move(Store)) {
    FState.Station = FName;
    FState.Store = FSpool->Identity();
    FState.MovedAside = std::move(MovedAside);
    FSeen = FState;
    FBacklog = FSpool->Size() > 0;
    FWaiting = FSpool->Size();
    FNetThread = std::thread([this] { RunNet(); });
    FStoreThread = std::thread([this] { RunStore(); });
  }

  ~MqttStation() override {
    {
      std::unique_lock<std::mutex> Hold(FThreadLock);
      FThreadsRenewed.wait(Hold, [this] { return !FRenewing; });
      FEnding = true;  // no thread is renewed from here on
    }
    {
      std::lock_guard<std::mutex> Hold(FStoreLock);
      FClosing = true;
    }
    FStoreWake.notify_one();
    FNetThread.join();  // it ends once the store thread stored the last events
    {
      std::lock_guard<std::mutex> Hold(FStoreLock);
      FNetDone = true;
    }
    FStoreWake.notify_one();
    FStoreThread.join();
    close(FWakeRead);
    close(FWakeWrite);
    Mq->mosquitto_lib_cleanup();
  }

  void PublishCard(const JsonObject &Card) override {
    {
      std::lock_guard<std::mutex> Hold(FStoreLock);
      FInbox.push_back({Card.Text(), WallMs(), Clock::now()});
    }
    FStoreWake.notify_one();
  }

  void PublishReaders(std::string_view ReadersJson) override {
    {
      std::lock_guard<std::mutex> Hold(FNetLock);
      FReadersIn = std::string(ReadersJson);
    }
    WakeNet();
  }

  void ReaderFound(std::u16string_view Reader) override {
    if (!FOpts.HaDiscovery) return;
    {
      std::lock_guard<std::mutex> Hold(FNetLock);
      FReadersFound.emplace_back(Reader);
    }
    WakeNet();
  }

 private:
  void Note(const std::string &Text) const {
    if (!FOpts.Quiet) Warn(Text);
  }
  static void Warn(const std::string &Text) { std::fprintf(stderr, "kxcard: mqtt: %s\n", Text.c_str()); }

  void WakeNet() { [[maybe_unused]] ssize_t N = write(FWakeWrite, "x", 1); }

  // After a drain both station threads end and new ones go on with their work: glibc keeps a
  // thread's cache of freed blocks (tcache, up to 7 blocks of each small size) until the thread
  // ends, and those blocks, scattered over the heap the drain grew, keep its pages from going
  // back. Each new thread starts once the old one ended, on its stack (glibc keeps the stacks of
  // ended threads for new ones): the store thread ends, the network thread starts its successor
  // and ends, and the new store thread starts the new network thread.
  std::thread Successor(void (MqttStation::*Run)()) {
    try {
      return std::thread(Run, this);
    } catch (const std::system_error &Failure) {
      // Neither thread can go on without the other: the service starts kxcard anew.
      Warn(std::string("cannot start a thread: ") + Failure.what() + "; ending kxcard");
      std::_Exit(1);
    }
  }

  // The store thread's successor: it starts the network thread's, then goes on with a new
  // connection to the database, on a heap trimmed now that both old threads have ended.
  void RenewedStore() {
    FNetThread.join();
    FNetThread = Successor(&MqttStation::RunNet);
    {
      std::lock_guard<std::mutex> Hold(FThreadLock);
      FRenewing = false;
    }
    FThreadsRenewed.notify_all();
    if (std::string Error; FSpool && !FSpool->Reconnect(Error)) {
      Warn(Error);
      FSpool.reset();  // opened anew as after a refusal
      FNextReopen = Clock::now() + kStoreRetry;
      FStoreError = Error;
    }
    malloc_trim(0);
    RunStore();
  }

  // ---- The store thread: it owns the spool.

  void RunStore() {
    std::unique_lock<std::mutex> Hold(FStoreLock);
    for (;;) {
      const bool Quiet = !FStoreWake.wait_for(Hold, FTrimDue ? kIdleTrim : kStoreRetry, [this] {
        return !FInbox.empty() || !FAcked.empty() || FClosing || FNetDone || FRefillDue;
      });
      std::vector<Incoming> Cards;
      Cards.swap(FInbox);
      std::vector<Outgoing> Acked;
      Acked.swap(FAcked);
      const bool Closing = FClosing, NetDone = FNetDone;
      FRefillDue = false;
      Hold.unlock();
      if (Quiet && FTrimDue) {
        // Quiet after work: the free pages of the heap go back (of the main arena, which all
        // of kxcard's threads use), also those that the network thread's work touched.
        FTrimDue = false;
        malloc_trim(0);
      }
      FTrimDue = FTrimDue || !Cards.empty() || !Acked.empty();
      if (!FSpool) Reopen();
      if (!Cards.empty()) StoreBatch(Cards);
      if (Closing && !FInboxClosed) {
        FInboxClosed = true;  // after the last events were stored and handed over
        WakeNet();
      }
      ForgetAcked(Acked);
      Refill();
      FWaiting = FSpool ? FSpool->Size() : 0;
      if (FReadBack && FWaiting == 0 && FHanded == 0 && !Closing) {
        // A drain ended: both threads start anew (RenewedStore).
        FReadBack = false;
        std::lock_guard<std::mutex> Renew(FThreadLock);
        if (!FEnding) {
          FRenewing = true;
          FStoreEnded = true;
          WakeNet();
          return;
        }
      }
      Hold.lock();
      if (NetDone && FAcked.empty()) return;
    }
  }

  void StoreBatch(const std::vector<Incoming> &Cards) {
    if (FSpool && !FSpool->StillThere()) {
      Warn("the spool " + FSpool->Path() + " was removed or replaced under kxcard; starting a new one");
      FSpool.reset();
      FNextReopen = {};
      Reopen();
    }
    std::vector<std::string> Texts;
    for (const Incoming &Card : Cards) Texts.push_back(Card.Card);
    std::vector<Spool::Event> Stored;
    std::string Error = FStoreError;
    if (FSpool && !FSpool->Add(Texts, FName, Cards.front().Ms, Stored, Error)) {
      // A disk that refused (full, read-only, gone): the next batch tries a store opened anew.
      FSpool.reset();
      FNextReopen = Clock::now() + kStoreRetry;
      FStoreError = Error;
    }
    const bool Connected = FConnected;
    for (std::size_t I = 0; I < Cards.size(); ++I) {
      Outgoing Out;
      Out.Card = Cards[I].Card;
      Out.StoredMs = Cards[I].Ms;
      Out.Came = Cards[I].At;
      if (I < Stored.size()) {
        Out.Seq = Stored[I].Seq;
        Out.Store = FSpool->Identity();
        Out.Id = std::move(Stored[I].Id);
        if (FBacklog || FHanded >= kWindow) {
          FBacklog = true;  // it waits in the store until the network thread has room
          continue;
        }
        FHandedUpTo = Out.Seq;
        Hand(std::move(Out));
        continue;
      }
      const std::string Why = Stored.empty() && !Error.empty()
                                  ? Error
                                  : "the spool " + FDir + " holds " + std::to_string(FOpts.SpoolMax) +
                                        " card events, as many as --spool-max allows";
      if (Connected && Stored.empty()) {
        // Its own id, for no store numbers it: the moment and the count.
        Out.Id = FName + ":" + FState.Store + ":unstored-" + std::to_string(Out.StoredMs) + "-" + std::to_string(++FUnstored);
        Warn(Why + ": sent a card event unstored, since the broker is connected (" + std::to_string(FUnstored) +
             " so far)");
        Hand(std::move(Out));
      } else {
        ++FRefused;
        Warn(Why + ": refused the card event (" + std::to_string(FRefused) + " refused so far)");
      }
      std::lock_guard<std::mutex> Hold(FNetLock);
      FState.Refused = FRefused;
      FState.Unstored = FUnstored;
    }
    WakeNet();
  }

  // A store again, after it was lost or refused; at most once in kStoreRetry.
  void Reopen() {
    if (Clock::now() < FNextReopen) return;
    FNextReopen = Clock::now() + kStoreRetry;
    std::string Error;
    Spool::Found Found;
    FSpool = Spool::Open(FDir, FOpts.SpoolMax, Error, Found);
    if (!FSpool) {
      if (Error != FStoreError) {
        Warn(Error + "; until it can be used again, card events are sent unstored while the broker is connected, "
             "else refused");
      }
      FStoreError = Error;
      return;
    }
    FStoreError.clear();
    Warn("storing card events again in " + FSpool->Path());
    if (!Found.MovedAside.empty()) Warn("the damaged spool was moved aside to " + Found.MovedAside);
    if (FSpool->Identity() != FState.Store) {
      FHandedUpTo = 0;
      std::lock_guard<std::mutex> Hold(FNetLock);
      FState.Store = FSpool->Identity();
      if (!Found.MovedAside.empty()) FState.MovedAside = Found.MovedAside;
    }
    FBacklog = FSpool->Size() > 0;
  }

  void Hand(Outgoing &&Out) {
    ++FHanded;
    std::lock_guard<std::mutex> Hold(FNetLock);
    FOutbox.push_back(std::move(Out));
  }

  void ForgetAcked(const std::vector<Outgoing> &Acked) {
    std::vector<std::uint64_t> Seqs;
    for (const Outgoing &Out : Acked) {
      --FHanded;
      if (FSpool && Out.Store == FSpool->Identity()) Seqs.push_back(Out.Seq);
    }
    std::string Error;
    if (FSpool && !FSpool->Forget(Seqs, Error)) Warn(Error);
  }

  // The events that wait in the store beyond the window, as room is made, once connected (a
  // kxcard that waits for its broker holds none of them in memory). Those that waited before
  // the start go first: while any waits, new events go to the store only (FBacklog).
  void Refill() {
    if (!FSpool || !FBacklog || FHanded >= kWindow || !FConnected) return;
    std::vector<Spool::Event> Events;
    std::string Error;
    const std::size_t Room = kWindow - FHanded;
    if (!FSpool->Load(FHandedUpTo, Room, Events, Error)) return Warn(Error);
    FBacklog = Events.size() == Room;
    FReadBack = FReadBack || !Events.empty();
    for (Spool::Event &E : Events) {
      FHandedUpTo = E.Seq;
      Outgoing Out;
      Out.Seq = E.Seq;
      Out.Store = FSpool->Identity();
      Out.Id = E.Id.empty() ? FName + ":" + Out.Store + ":" + std::to_string(E.Seq) : std::move(E.Id);
      Out.Card = std::move(E.Card);
      Out.StoredMs = E.StoredMs;
      Hand(std::move(Out));
    }
    if (!Events.empty()) WakeNet();
  }

  // ---- The network thread: it owns the MQTT client.

  void RunNet() {
    for (;;) {
      if (FStoreEnded.exchange(false)) {
        FStoreThread.join();
        FStoreThread = Successor(&MqttStation::RenewedStore);
        return;  // which starts this thread's successor
      }
      TakeOutbox();
      if (FInboxClosed) break;
      const auto Now = Clock::now();
      if (!FClient && Now >= FNextAttempt) Connect();
      CheckBounds(Now);
      SendWaiting();
      Serve(std::min(Clock::now() + kTick, FClient ? Clock::time_point::max() : FNextAttempt));
    }
    TakeOutbox();
    SendWaiting();
    StopCleanly();
  }

  void TakeOutbox() {
    std::vector<std::u16string> Found;
    {
      std::lock_guard<std::mutex> Hold(FNetLock);
      for (Outgoing &Out : FOutbox) FQueue.push_back({std::move(Out), false});
      FOutbox.clear();
      if (FReadersIn) {
        // The host hands the list over at every event; only a change is published.
        FReadersChanged = FReadersChanged || *FReadersIn != FReaders;
        FReaders = std::move(*FReadersIn);
        FReadersIn.reset();
      }
      Found.swap(FReadersFound);
      FSeen = FState;
    }
    for (std::u16string &Reader : Found) {
      if (FDiscovered.insert(Reader).second && FConnected) PublishDiscovery(Reader);
    }
    if (!FConnected) return;
    if (FReadersChanged) {
      Publish(FTopics.Readers, FReaders, true);
      FReadersChanged = false;
    }
    StationState State = FSeen;
    State.Online = true;
    if (const std::string Status = StatusPayload(State); Status != FStatusSent) {
      Publish(FTopics.Status, Status, true);
      FStatusSent = Status;
    }
  }

  void Connect() {
    FLastError.clear();
    FConnAck = -1;
    FLost = false;
    FClient.reset(Mq->mosquitto_new(FClientId.c_str(), true, this));
    if (!FClient) return Drop("cannot make an MQTT client");
    mosquitto *Client = FClient.get();
    Mq->mosquitto_int_option(Client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    Mq->mosquitto_connect_callback_set(Client, [](mosquitto *, void *Self, int Code) {
      static_cast<MqttStation *>(Self)->FConnAck = Code;
    });
    Mq->mosquitto_publish_callback_set(Client, [](mosquitto *, void *Self, int Mid) {
      static_cast<MqttStation *>(Self)->FAckedMids.push_back(Mid);
    });
    Mq->mosquitto_disconnect_callback_set(Client, [](mosquitto *, void *Self, int) {
      static_cast<MqttStation *>(Self)->FLost = true;
    });
    Mq->mosquitto_message_callback_set(Client, [](mosquitto *, void *Self, const mosquitto_message *Message) {
      static_cast<MqttStation *>(Self)->StatusSeen(Message);
    });
    Mq->mosquitto_log_callback_set(Client, [](mosquitto *, void *Self, int Level, const char *Text) {
      if (Level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) static_cast<MqttStation *>(Self)->FLastError = Text;
    });
    if (!FOpts.User.empty()) {
      Mq->mosquitto_username_pw_set(Client, FOpts.User.c_str(), FPassword ? FPassword->c_str() : nullptr);
    }
    const std::string Will = WillPayload(FSeen);
    Mq->mosquitto_will_set(Client, FTopics.Status.c_str(), static_cast<int>(Will.size()), Will.data(), 1, true);
    if (FOpts.Tls) {
      const auto Path = [](const std::string &P) { return P.empty() ? nullptr : P.c_str(); };
      const int Rc = Mq->mosquitto_tls_set(Client, Path(FOpts.CaFile), FOpts.CaFile.empty() ? "/etc/ssl/certs" : nullptr,
                                       Path(FOpts.CertFile), Path(FOpts.KeyFile), nullptr);
      if (Rc != MOSQ_ERR_SUCCESS) return Drop("cannot use the TLS files: " + ErrorText(Rc, errno));
    }
    FConnectDeadline = Clock::now() + kConnectBound;
    errno = 0;
    const int Rc = Mq->mosquitto_connect_async(Client, FOpts.Host.c_str(), FOpts.Port, kKeepAliveSeconds);
    if (Rc != MOSQ_ERR_SUCCESS) return Drop("cannot connect to " + BrokerUrl(FOpts) + ": " + ErrorText(Rc, errno));
  }

  // The reason of a client's error: errno as it was when the call failed, and the client's log.
  std::string ErrorText(int Rc, int Errno) const {
    std::string Text;
    if (Rc == MOSQ_ERR_ERRNO) {
      Text = Errno == 0 ? "the connection failed" : Errno == ETIMEDOUT ? "timed out" : std::strerror(Errno);
    } else if (Rc == MOSQ_ERR_KEEPALIVE) {
      Text = "timed out, no answer from the broker within " + std::to_string(kKeepAliveSeconds) + " s";
    } else if (Rc == MOSQ_ERR_EAI) {
      Text = "the broker's name cannot be resolved";
    } else {
      Text = Mq->mosquitto_strerror(Rc);
    }
    if (!FLastError.empty()) Text += " (" + FLastError + ")";
    return Text;
  }

  // Ends the connection; the events in flight are sent again on the next one, in order.
  void Drop(const std::string &Why) {
    FClient.reset();
    FConnected = false;
    FInFlight.clear();
    FNextToSend = 0;
    FNextAttempt = Clock::now() + FRetry;
    Warn(Why + "; trying again in " + std::to_string(FRetry.count()) + " s, " + WaitingText());
    FRetry = std::min<std::chrono::seconds>(FRetry * 2, kLastRetry);
  }

  // The events that wait: in the store, and those the disk refused that are still to be sent.
  std::string WaitingText() const {
    const std::size_t Unstored = std::count_if(FQueue.begin(), FQueue.end(), [](const Queued &Q) {
      return Q.Event.Store.empty() && !Q.Acked;
    });
    return std::to_string(FWaiting + Unstored) + " card event(s) waiting";
  }

  int Publish(const std::string &Topic, const std::string &Payload, bool Retain) {
    int Mid = -1;
    const int Rc = Mq->mosquitto_publish(FClient.get(), &Mid, Topic.c_str(), static_cast<int>(Payload.size()),
                                     Payload.data(), 1, Retain);
    return Rc == MOSQ_ERR_SUCCESS ? Mid : -1;
  }

  void PublishDiscovery(const std::u16string &Reader) {
    Publish(HaDiscoveryTopic(*FOpts.HaDiscovery, FName, Reader), HaDiscoveryConfig(FTopics, FName, FVersion, Reader),
            true);
  }

  // A connection that does not come up, or a broker that takes no more events, is a lost one.
  void CheckBounds(Clock::time_point Now) {
    if (FClient && !FConnected && Now > FConnectDeadline) {
      return Drop("cannot connect to " + BrokerUrl(FOpts) + ": timed out, no answer within " +
                  std::to_string(kConnectBound.count()) + " s");
    }
    if (FConnected && !FInFlight.empty()) {
      Clock::time_point Oldest = Now;
      for (const auto &[Mid, Sent] : FInFlight) Oldest = std::min(Oldest, Sent.second);
      if (Now - Oldest > kAckBound) {
        Drop("the broker " + BrokerUrl(FOpts) + " acknowledged no card event for " + std::to_string(kAckBound.count()) +
             " s; connecting again");
      }
    }
  }

  void SendWaiting() {
    if (!FConnected) return;
    const std::int64_t Now = WallMs();
    const auto Steady = Clock::now();
    for (std::size_t I = FNextToSend; I < FQueue.size() && FInFlight.size() < kMaxInFlight; ++I) {
      FNextToSend = I + 1;
      Queued &Q = FQueue[I];
      if (Q.Acked) continue;
      const Outgoing &Out = Q.Event;
      // How old it is: on this run's clock when it came in this run, else on the wall clock.
      const std::int64_t Age =
          Out.Came ? std::chrono::duration_cast<std::chrono::milliseconds>(Steady - *Out.Came).count()
                   : std::max<std::int64_t>(0, Now - Out.StoredMs);
      const bool Replayed = Out.Came ? *Out.Came < FConnectedAt : Out.StoredMs < FConnectedAtMs;
      const bool Stale = FOpts.MaxAge && Age > std::int64_t{*FOpts.MaxAge} * 1000;
      const std::string Payload =
          CardPayload(JsonObject::Reopen(Out.Card), Out.Id, static_cast<std::uint64_t>(Age), Replayed, Stale);
      const int Mid = Publish(FTopics.Card, Payload, false);
      if (Mid < 0) {
        FNextToSend = I;
        return;  // the connection failed; the next look at it tells why
      }
      FInFlight[Mid] = {I + FQueueBase, Steady};
    }
  }

  // On the broker's welcome: the retained state, since the broker may have lost or never had it,
  // and a look at the status of this station name, which another kxcard may use too.
  void Welcomed() {
    FConnected = true;
    FConnectedAt = Clock::now();
    FConnectedAtMs = WallMs();
    FRetry = kFirstRetry;
    {
      std::lock_guard<std::mutex> Hold(FStoreLock);
      FRefillDue = true;
    }
    FStoreWake.notify_one();
    Note("connected to " + BrokerUrl(FOpts) + " as station " + FName + " (client id " + FClientId + "), " +
         WaitingText());
    FStatusSent.clear();
    if (FOpts.HaDiscovery) {
      Publish(HaDiscoveryTopic(*FOpts.HaDiscovery, FName), HaDiscoveryConfig(FTopics, FName, FVersion), true);
      for (const std::u16string &Reader : FDiscovered) PublishDiscovery(Reader);
    }
    FReadersChanged = !FReaders.empty();
    TakeOutbox();
    Mq->mosquitto_subscribe(FClient.get(), nullptr, FTopics.Status.c_str(), 0);
  }

  // A status on this station's topic from a kxcard of another store: two boxes share the name.
  void StatusSeen(const mosquitto_message *Message) {
    const std::string_view Text(static_cast<const char *>(Message->payload), static_cast<std::size_t>(Message->payloadlen));
    const std::string Ours = "\"store\":\"" + FSeen.Store + "\"";
    const auto At = Text.find("\"store\":\"");
    if (At == std::string_view::npos || Text.find(Ours) != std::string_view::npos ||
        Text.find("\"state\":\"online\"") == std::string_view::npos || FWarnedTwin) {
      return;
    }
    FWarnedTwin = true;
    Warn("another kxcard (" + std::string(Text.substr(At, 27)) + ") publishes as station " + FName + " on " +
         BrokerUrl(FOpts) + ": give each box a --station NAME of its own");
  }

  // Waits for the wake-up, the socket or Until, then runs the client's reads, writes and pings.
  void Serve(Clock::time_point Until) {
    const int Socket = FClient ? Mq->mosquitto_socket(FClient.get()) : -1;
    if (FClient && Socket < 0) return Drop("lost the connection to " + BrokerUrl(FOpts));
    pollfd Fds[2] = {{FWakeRead, POLLIN, 0}, {Socket, POLLIN, 0}};
    if (Socket >= 0 && Mq->mosquitto_want_write(FClient.get())) Fds[1].events |= POLLOUT;
    const auto Wait = std::chrono::ceil<std::chrono::milliseconds>(Until - Clock::now()).count();
    if (poll(Fds, Socket >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(Wait, 0, 60'000))) < 0 && errno != EINTR) {
      return;
    }
    char Drain[64];
    while (read(FWakeRead, Drain, sizeof Drain) > 0) {
    }
    if (Socket < 0) return;
    mosquitto *Client = FClient.get();
    int Rc = MOSQ_ERR_SUCCESS;
    errno = 0;
    // A read takes one packet: as many as may be in flight (acknowledgements in a burst) before
    // the next poll; one with nothing there returns at once.
    if (Fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
      for (std::size_t I = 0; I <= kMaxInFlight && Rc == MOSQ_ERR_SUCCESS && FClient; ++I) {
        Rc = Mq->mosquitto_loop_read(Client, 1);
      }
    }
    if (Rc == MOSQ_ERR_SUCCESS && (Fds[1].revents & POLLOUT)) Rc = Mq->mosquitto_loop_write(Client, 1);
    if (Rc == MOSQ_ERR_SUCCESS) Rc = Mq->mosquitto_loop_misc(Client);
    TakeCallbacks(Rc, errno);
  }

  // What the client's callbacks noted during its last calls; they cannot free the client themselves.
  void TakeCallbacks(int Rc, int Errno) {
    for (const int Mid : FAckedMids) {
      if (Mid == FOfflineMid) FOfflineAcked = true;
      const auto It = FInFlight.find(Mid);
      if (It == FInFlight.end()) continue;
      FQueue[It->second.first - FQueueBase].Acked = true;
      FInFlight.erase(It);
    }
    FAckedMids.clear();
    PopAcked();
    const int ConnAck = std::exchange(FConnAck, -1);
    if (ConnAck > 0) {
      return Drop(BrokerUrl(FOpts) + " refused the connection: " + Mq->mosquitto_connack_string(ConnAck));
    }
    if (ConnAck == 0) Welcomed();
    if (Rc != MOSQ_ERR_SUCCESS || std::exchange(FLost, false)) {
      if (!FConnected) {
        return Drop("cannot connect to " + BrokerUrl(FOpts) + ": " +
                    ErrorText(Rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : Rc, Errno));
      }
      std::string Why = "lost the connection to " + BrokerUrl(FOpts) + ": ";
      if (Rc == MOSQ_ERR_CONN_LOST || Rc == MOSQ_ERR_SUCCESS) {
        // The broker closed it; it does so when another client connects with the same client id.
        Why += "the broker closed it (as it does when another client connects as " + FClientId +
               ": another kxcard with this station name and a copy of this spool?)";
      } else {
        Why += ErrorText(Rc, Errno);
      }
      Drop(Why);
    }
  }

  // The acknowledged events at the front of the queue go back to the store thread, to be deleted.
  void PopAcked() {
    std::vector<Outgoing> Done;
    while (!FQueue.empty() && FQueue.front().Acked) {
      Done.push_back(std::move(FQueue.front().Event));
      FQueue.pop_front();
      ++FQueueBase;
      FNextToSend = FNextToSend > 0 ? FNextToSend - 1 : 0;
    }
    if (Done.empty()) return;
    {
      std::lock_guard<std::mutex> Hold(FStoreLock);
      for (Outgoing &Out : Done) FAcked.push_back(std::move(Out));
    }
    FStoreWake.notify_one();
  }

  // "offline", and a moment for what is in flight; what is not acknowledged by then waits in the
  // spool and is sent again at the next start.
  void StopCleanly() {
    if (!FConnected) return;
    StationState State = FSeen;
    State.Online = false;
    FOfflineMid = Publish(FTopics.Status, StatusPayload(State), true);
    const auto Deadline = Clock::now() + kStopGrace;
    while (FConnected && (!FInFlight.empty() || FNextToSend < FQueue.size() || (FOfflineMid >= 0 && !FOfflineAcked)) &&
           Clock::now() < Deadline) {
      SendWaiting();
      Serve(Deadline);
    }
    if (FClient) {
      Mq->mosquitto_disconnect(FClient.get());
      Mq->mosquitto_loop_write(FClient.get(), 1);
    }
    FClient.reset();
  }

  const MqttOptions FOpts;
  const std::string FName;
  const std::optional<std::string> FPassword;
  const StationTopics FTopics;
  const std::string FVersion;
  const std::string FDir;
  const std::string FClientId;
  const int FWakeRead;
  const int FWakeWrite;
  std::atomic<bool> FConnected = false;    // the broker accepted the connection (set by the network thread)
  std::atomic<bool> FInboxClosed = false;  // the store thread stored the host's last event
  std::atomic<std::size_t> FWaiting = 0;   // events in the store (set by the store thread)
  std::atomic<bool> FStoreEnded = false;   // the store thread ended after a drain (RenewedStore)

  // Shared by the host, the store thread and the network thread (acknowledged events).
  std::mutex FStoreLock;
  std::condition_variable FStoreWake;
  std::vector<Incoming> FInbox;   // card events not yet stored
  std::vector<Outgoing> FAcked;   // events the broker acknowledged
  bool FClosing = false;          // the host ends: no more events come
  bool FNetDone = false;          // the network thread ended: no more acknowledgements come
  bool FRefillDue = false;        // connected: the events waiting in the store may go out

  // Shared by the host, the store thread and the network thread.
  std::mutex FNetLock;
  std::vector<Outgoing> FOutbox;          // events for the network thread, in order
  std::optional<std::string> FReadersIn;  // the newest reader list not yet taken
  std::vector<std::u16string> FReadersFound;
  StationState FState;                    // the counts, the store's identity, a damaged store

  // The store thread alone.
  std::unique_ptr<Spool> FSpool;  // nothing while it is lost
  std::string FStoreError;        // why it is lost
  Clock::time_point FNextReopen{};
  std::size_t FHanded = 0;        // events handed over and not yet acknowledged
  std::uint64_t FHandedUpTo = 0;  // the last stored event handed over
  bool FBacklog = false;          // stored events wait beyond it
  bool FReadBack = false;         // events were read back from the store since the last renewal
  bool FTrimDue = true;           // work was done since the heap was last trimmed
  std::uint64_t FRefused = 0;
  std::uint64_t FUnstored = 0;

  // The network thread alone.
  struct Queued {
    Outgoing Event;
    bool Acked;
  };
  std::unique_ptr<mosquitto, MosquittoFree> FClient;
  std::deque<Queued> FQueue;         // handed over, not yet acknowledged, in order
  std::uint64_t FQueueBase = 0;      // the number of FQueue's first element, counted since the start
  std::size_t FNextToSend = 0;       // FQueue's elements before it were sent on this connection
  std::map<int, std::pair<std::uint64_t, Clock::time_point>> FInFlight;  // message id -> number, when sent
  Clock::time_point FConnectedAt{};  // this connection's welcome
  std::int64_t FConnectedAtMs = 0;
  Clock::time_point FNextAttempt{};
  Clock::time_point FConnectDeadline{};
  std::chrono::seconds FRetry = kFirstRetry;
  std::string FReaders;
  bool FReadersChanged = false;
  std::set<std::u16string> FDiscovered;  // the readers with a tag scanner of their own
  StationState FSeen;                 // FState as last taken
  std::string FStatusSent;            // the status last published on this connection
  bool FWarnedTwin = false;
  // Noted by the client's callbacks.
  int FConnAck = -1;
  std::vector<int> FAckedMids;
  bool FLost = false;
  std::string FLastError;
  int FOfflineMid = -1;  // the "offline" of a clean stop
  bool FOfflineAcked = false;

  std::mutex FThreadLock;
  std::condition_variable FThreadsRenewed;
  bool FRenewing = false;  // from the store thread's end after a drain to the new network thread's start
  bool FEnding = false;    // the station ends: no more renewals
  std::thread FNetThread;  // last: they start once everything above is made
  std::thread FStoreThread;
};

}  // namespace

std::unique_ptr<Station> Station::Start(const MqttOptions &Opts, const char *Version, std::string &Error) {
  // One malloc arena for the threads started from here on: the store's malloc_trim once the queue
  // is drained gives back what the main arena holds free, whereas a thread's own arena keeps the
  // top of its heap. kxcard starts the station before any other thread.
  mallopt(M_ARENA_MAX, 1);
  if ((Mq = Mosquitto(Error)) == nullptr) return nullptr;
  std::optional<std::string> Password;
  if (!TakePassword(Opts, Password, Error) || !Readable(Opts.CaFile, "--mqtt-cafile", Error) ||
      !Readable(Opts.CertFile, "--mqtt-cert", Error) || !Readable(Opts.KeyFile, "--mqtt-key", Error)) {
    return nullptr;
  }
  const std::string Dir = Opts.Spool.empty() ? DefaultSpoolDir() : Opts.Spool;
  if (Dir.empty()) {
    Error = "no state directory ($STATE_DIRECTORY, $XDG_STATE_HOME or $HOME) for the spool: give --spool PATH";
    return nullptr;
  }
  Spool::Found Found;
  auto Store = Spool::Open(Dir, Opts.SpoolMax, Error, Found);
  if (!Store) return nullptr;
  // The host name and a short identifier of the machine (else of the store): every Raspberry Pi
  // is raspberrypi.
  std::string Name = Opts.Station;
  if (Name.empty()) {
    const std::string Tag = MachineTag();
    Name = HostName().substr(0, 57) + "-" + (Tag.empty() ? Store->Identity().substr(0, 6) : Tag);
    if (!IsTopicLevel(Name)) {
      Error = "the host name '" + HostName() + "' cannot name the station (letters, digits, '.', '_', '-'): give --station NAME";
      return nullptr;
    }
  }
  const auto Say = [&Opts](const std::string &Text, bool Loud) {
    if (Loud || !Opts.Quiet) std::fprintf(stderr, "kxcard: mqtt: %s\n", Text.c_str());
  };
  if (!Found.MovedAside.empty()) {
    Say("THE SPOOL WAS DAMAGED: it was moved aside to " + Found.MovedAside +
        " (its events may be read from it, none is sent); a new one is started in " + Store->Path(), true);
  }
  for (const std::string &Note : Found.Notes) Say(Note, true);
  if (Found.Dropped > 0) {
    Say(std::to_string(Found.Dropped) + " card event(s) were being stored when kxcard was killed or the power failed; "
        "they were never complete nor sent, and are dropped", true);
  }
  if (Found.TakenOver > 0) {
    Say("took over " + std::to_string(Found.TakenOver) + " waiting card event(s) of the older spool into " + Store->Path(),
        false);
  }
  int Wake[2];
  if (pipe2(Wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  Mq->mosquitto_lib_init();
  return std::make_unique<MqttStation>(Opts, Name, std::move(Password), std::move(Store), Found.MovedAside, Version,
                                       Wake);
}

}  // namespace kxcard
