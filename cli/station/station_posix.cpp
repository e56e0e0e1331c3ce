#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "station/mqtt_payload.h"
#include "station/spool.h"
#include "station/station.h"

namespace kxcard {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFirstRetry = 1s;
constexpr auto kLastRetry = 60s;
constexpr int kKeepAliveSeconds = 30;
constexpr std::size_t kMaxInFlight = 16;  // card events sent and not yet acknowledged
constexpr auto kStopGrace = 2s;           // for acknowledgements at a clean stop
constexpr auto kTick = 1s;                // keep-alive and retry checks

void Say(const std::string &Text) { std::fprintf(stderr, "kxcard: mqtt: %s\n", Text.c_str()); }

std::string HostName() {
  char Name[256] = {};
  if (gethostname(Name, sizeof Name - 1) != 0) return {};
  return Name;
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

// The first line of the password file, or of the environment variable.
bool TakePassword(const MqttOptions &Opts, std::optional<std::string> &Password, std::string &Error) {
  if (Opts.PasswordFile.empty()) {
    if (const char *Env = std::getenv(kMqttPasswordVariable); Env && !Opts.User.empty()) Password = Env;
    return true;
  }
  if (Opts.User.empty()) {
    Error = "--mqtt-password-file needs a user name: mqtt://USER@HOST";
    return false;
  }
  std::FILE *File = std::fopen(Opts.PasswordFile.c_str(), "re");
  if (File == nullptr) {
    Error = "cannot read the password file " + Opts.PasswordFile + ": " + std::strerror(errno);
    return false;
  }
  std::string Text;
  char Buf[512];
  while (Text.size() < 65536 && std::fgets(Buf, sizeof Buf, File) && !Text.ends_with("\n")) Text += Buf;
  std::fclose(File);
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.pop_back();
  Password = std::move(Text);
  return true;
}

bool Readable(const std::string &Path, const char *Option, std::string &Error) {
  if (Path.empty() || access(Path.c_str(), R_OK) == 0) return true;
  Error = std::string("cannot read ") + Option + " " + Path + ": " + std::strerror(errno);
  return false;
}

struct MosquittoFree {
  void operator()(mosquitto *Client) const { mosquitto_destroy(Client); }
};

class MqttStation final : public Station {
 public:
  MqttStation(const MqttOptions &Opts, std::string Name, std::optional<std::string> Password,
              std::unique_ptr<Spool> Store, const char *Version, const int Wake[2])
      : FOpts(Opts), FName(std::move(Name)), FPassword(std::move(Password)), FTopics(Opts.Prefix, FName),
        FVersion(Version), FSpool(std::move(Store)), FWakeRead(Wake[0]), FWakeWrite(Wake[1]) {
    FThread = std::thread([this] { Run(); });
  }

  ~MqttStation() override {
    FStop = true;
    WakeUp();
    FThread.join();
    close(FWakeRead);
    close(FWakeWrite);
    mosquitto_lib_cleanup();
  }

  void PublishCard(const JsonObject &Card) override {
    {
      std::lock_guard<std::mutex> Hold(FLock);
      FInbox.push_back(Card);
    }
    WakeUp();
  }

  void PublishReaders(std::string_view ReadersJson) override {
    {
      std::lock_guard<std::mutex> Hold(FLock);
      FReadersIn = std::string(ReadersJson);
    }
    WakeUp();
  }

 private:
  void WakeUp() { [[maybe_unused]] ssize_t N = write(FWakeWrite, "x", 1); }

  void Run() {
    for (;;) {
      TakeInbox();
      if (FStop) break;
      if (!FClient && Clock::now() >= FNextAttempt) Connect();
      SendWaiting();
      Serve(std::min(Clock::now() + kTick, FClient ? Clock::time_point::max() : FNextAttempt));
    }
    StopCleanly();
  }

  void TakeInbox() {
    std::vector<JsonObject> Cards;
    {
      std::lock_guard<std::mutex> Hold(FLock);
      Cards.swap(FInbox);
      if (FReadersIn) {
        // The host hands the list over at every event; only a change is published.
        FReadersChanged = FReadersChanged || *FReadersIn != FReaders;
        FReaders = std::move(*FReadersIn);
        FReadersIn.reset();
      }
    }
    for (const JsonObject &Card : Cards) Store(Card);
    if (FReadersChanged && FConnected) {
      Publish(FTopics.Readers, FReaders, true);
      FReadersChanged = false;
    }
  }

  void Store(const JsonObject &Card) {
    std::string Error;
    switch (FSpool->Add([&](std::uint64_t Seq) { return CardPayload(Card, FName, Seq); }, Error)) {
      case Spool::Added::Stored:
        return;
      case Spool::Added::Full:
        Error = "the spool " + FSpool->Dir() + " holds " + std::to_string(FOpts.SpoolMax) +
                " card events, as many as --spool-max allows";
        break;
      case Spool::Added::Failed:
        break;
    }
    ++FRefused;
    Say(Error + ": refused the card event " + Card.Text() + " (" + std::to_string(FRefused) + " refused so far)");
    if (FConnected) Publish(FTopics.Status, StatusPayload(true, FName, FRefused), true);
  }

  void Connect() {
    FLastError.clear();
    FConnAck = -1;
    FLost = false;
    FClient.reset(mosquitto_new(("kxcard-" + FName).c_str(), true, this));
    if (!FClient) return Drop("cannot make an MQTT client");
    mosquitto *Client = FClient.get();
    mosquitto_int_option(Client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(Client, [](mosquitto *, void *Self, int Code) {
      static_cast<MqttStation *>(Self)->FConnAck = Code;
    });
    mosquitto_publish_callback_set(Client, [](mosquitto *, void *Self, int Mid) {
      static_cast<MqttStation *>(Self)->FAcked.push_back(Mid);
    });
    mosquitto_disconnect_callback_set(Client, [](mosquitto *, void *Self, int) {
      static_cast<MqttStation *>(Self)->FLost = true;
    });
    mosquitto_log_callback_set(Client, [](mosquitto *, void *Self, int Level, const char *Text) {
      if (Level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) static_cast<MqttStation *>(Self)->FLastError = Text;
    });
    if (!FOpts.User.empty()) {
      mosquitto_username_pw_set(Client, FOpts.User.c_str(), FPassword ? FPassword->c_str() : nullptr);
    }
    const std::string Offline = StatusPayload(false, FName, FRefused);
    mosquitto_will_set(Client, FTopics.Status.c_str(), static_cast<int>(Offline.size()), Offline.data(), 1, true);
    if (FOpts.Tls) {
      const auto Path = [](const std::string &P) { return P.empty() ? nullptr : P.c_str(); };
      const int Rc = mosquitto_tls_set(Client, Path(FOpts.CaFile), FOpts.CaFile.empty() ? "/etc/ssl/certs" : nullptr,
                                       Path(FOpts.CertFile), Path(FOpts.KeyFile), nullptr);
      if (Rc != MOSQ_ERR_SUCCESS) return Drop("cannot use the TLS files: " + ErrorText(Rc));
    }
    const int Rc = mosquitto_connect_async(Client, FOpts.Host.c_str(), FOpts.Port, kKeepAliveSeconds);
    if (Rc != MOSQ_ERR_SUCCESS) return Drop("cannot connect to " + BrokerUrl(FOpts) + ": " + ErrorText(Rc));
  }

  std::string ErrorText(int Rc) const {
    std::string Text = Rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(Rc);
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
    Say(Why + "; trying again in " + std::to_string(FRetry.count()) + " s, " +
        std::to_string(FSpool->Waiting().size()) + " card event(s) waiting");
    FRetry = std::min<std::chrono::seconds>(FRetry * 2, kLastRetry);
  }

  int Publish(const std::string &Topic, const std::string &Payload, bool Retain) {
    int Mid = -1;
    const int Rc = mosquitto_publish(FClient.get(), &Mid, Topic.c_str(), static_cast<int>(Payload.size()),
                                     Payload.data(), 1, Retain);
    return Rc == MOSQ_ERR_SUCCESS ? Mid : -1;
  }

  void SendWaiting() {
    if (!FConnected) return;
    const auto &Waiting = FSpool->Waiting();
    auto It = std::lower_bound(Waiting.begin(), Waiting.end(), FNextToSend,
                               [](const Spool::Event &E, std::uint64_t S) { return E.Seq < S; });
    for (; It != Waiting.end() && FInFlight.size() < kMaxInFlight; ++It) {
      const int Mid = Publish(FTopics.Card, It->Payload, false);
      if (Mid < 0) return;  // the connection failed; the next look at it tells why
      FInFlight[Mid] = It->Seq;
      FNextToSend = It->Seq + 1;
    }
  }

  // On the broker's welcome: the retained state, since the broker may have lost or never had it.
  void Welcomed() {
    FConnected = true;
    FRetry = kFirstRetry;
    Say("connected to " + BrokerUrl(FOpts) + " as station " + FName + ", " + std::to_string(FSpool->Waiting().size()) +
        " card event(s) waiting");
    Publish(FTopics.Status, StatusPayload(true, FName, FRefused), true);
    if (FOpts.HaDiscovery) {
      Publish(HaDiscoveryTopic(*FOpts.HaDiscovery, FName), HaDiscoveryConfig(FTopics, FName, FVersion), true);
    }
    FReadersChanged = !FReaders.empty();
    if (FReadersChanged) {
      Publish(FTopics.Readers, FReaders, true);
      FReadersChanged = false;
    }
  }

  // Waits for the wake-up, the socket or Until, then runs the client's reads, writes and pings.
  void Serve(Clock::time_point Until) {
    const int Socket = FClient ? mosquitto_socket(FClient.get()) : -1;
    if (FClient && Socket < 0) return Drop("lost the connection to " + BrokerUrl(FOpts));
    pollfd Fds[2] = {{FWakeRead, POLLIN, 0}, {Socket, POLLIN, 0}};
    if (Socket >= 0 && mosquitto_want_write(FClient.get())) Fds[1].events |= POLLOUT;
    const auto Wait = std::chrono::ceil<std::chrono::milliseconds>(Until - Clock::now()).count();
    if (poll(Fds, Socket >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(0, Wait))) < 0 && errno != EINTR) return;
    char Drain[64];
    while (read(FWakeRead, Drain, sizeof Drain) > 0) {
    }
    if (Socket < 0) return;
    mosquitto *Client = FClient.get();
    int Rc = MOSQ_ERR_SUCCESS;
    if (Fds[1].revents & (POLLIN | POLLERR | POLLHUP)) Rc = mosquitto_loop_read(Client, 1);
    if (Rc == MOSQ_ERR_SUCCESS && (Fds[1].revents & POLLOUT)) Rc = mosquitto_loop_write(Client, 1);
    if (Rc == MOSQ_ERR_SUCCESS) Rc = mosquitto_loop_misc(Client);
    TakeCallbacks(Rc);
  }

  // What the client's callbacks noted during its last calls; they cannot free the client themselves.
  void TakeCallbacks(int Rc) {
    for (const int Mid : FAcked) {
      if (Mid == FOfflineMid) FOfflineAcked = true;
      const auto It = FInFlight.find(Mid);
      if (It == FInFlight.end()) continue;
      std::string Error;
      if (!FSpool->Forget(It->second, Error)) Say(Error);
      FInFlight.erase(It);
    }
    FAcked.clear();
    const int ConnAck = std::exchange(FConnAck, -1);
    if (ConnAck > 0) {
      return Drop(BrokerUrl(FOpts) + " refused the connection: " + mosquitto_connack_string(ConnAck));
    }
    if (ConnAck == 0) Welcomed();
    if (Rc != MOSQ_ERR_SUCCESS || std::exchange(FLost, false)) {
      const std::string Was = FConnected ? "lost the connection to " : "cannot connect to ";
      Drop(Was + BrokerUrl(FOpts) + ": " + ErrorText(Rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : Rc));
    }
  }

  // "offline", and a moment for what is in flight; what is not acknowledged by then waits in the
  // spool and is sent again at the next start.
  void StopCleanly() {
    if (!FConnected) return;
    FOfflineMid = Publish(FTopics.Status, StatusPayload(false, FName, FRefused), true);
    const auto Deadline = Clock::now() + kStopGrace;
    while (FConnected && (!FInFlight.empty() || (FOfflineMid >= 0 && !FOfflineAcked)) && Clock::now() < Deadline) {
      Serve(Deadline);
    }
    if (FClient) {
      mosquitto_disconnect(FClient.get());
      mosquitto_loop_write(FClient.get(), 1);
    }
    FClient.reset();
  }

  const MqttOptions FOpts;
  const std::string FName;
  const std::optional<std::string> FPassword;
  const StationTopics FTopics;
  const std::string FVersion;
  const std::unique_ptr<Spool> FSpool;
  const int FWakeRead;
  const int FWakeWrite;

  // Shared with the host thread.
  std::mutex FLock;
  std::vector<JsonObject> FInbox;          // card events not yet stored
  std::optional<std::string> FReadersIn;   // the newest reader list not yet taken
  std::atomic<bool> FStop = false;

  // The station's thread alone.
  std::unique_ptr<mosquitto, MosquittoFree> FClient;
  bool FConnected = false;                 // the broker accepted the connection
  std::map<int, std::uint64_t> FInFlight;  // message id -> sequence number
  std::uint64_t FNextToSend = 0;           // events below it were sent on this connection
  Clock::time_point FNextAttempt{};
  std::chrono::seconds FRetry = kFirstRetry;
  std::uint64_t FRefused = 0;
  std::string FReaders;
  bool FReadersChanged = false;
  // Noted by the client's callbacks.
  int FConnAck = -1;
  std::vector<int> FAcked;
  bool FLost = false;
  std::string FLastError;
  int FOfflineMid = -1;  // the "offline" of a clean stop
  bool FOfflineAcked = false;

  std::thread FThread;  // last: it starts once everything above is made
};

}  // namespace

std::unique_ptr<Station> Station::Start(const MqttOptions &Opts, const char *Version, std::string &Error) {
  const std::string Name = Opts.Station.empty() ? HostName() : Opts.Station;
  if (!IsTopicLevel(Name)) {
    Error = "the host name '" + Name + "' cannot name the station (letters, digits, '.', '_', '-'): give --station NAME";
    return nullptr;
  }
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
  std::size_t Dropped = 0;
  auto Store = Spool::Open(Dir, Opts.SpoolMax, Error, Dropped);
  if (!Store) return nullptr;
  if (Dropped > 0) {
    Say(std::to_string(Dropped) + " card event(s) were being stored when kxcard was killed or the power failed; "
        "they were never complete nor sent, and are dropped");
  }
  int Wake[2];
  if (pipe2(Wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    Error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  mosquitto_lib_init();
  return std::make_unique<MqttStation>(Opts, Name, std::move(Password), std::move(Store), Version, Wake);
}

}  // namespace kxcard
