// kxvcard: a contactless card for one reader of the vpcd virtual reader driver.
//
// The card is a TCP client of vpcd on 127.0.0.1:PORT. Every message is a 2-byte big-endian
// length and a payload. A 1-byte payload from vpcd is a control (0 power off, 1 power on,
// 2 reset, 4 send the ATR); a longer one is a command APDU, answered with one response APDU.
// Being connected is lying on the reader; the card leaves it when it gets SIGTERM, SIGINT or
// SIGHUP. When vpcd goes away (its daemon stopped), the card stays and connects again as soon
// as a new daemon listens, like a card left on a reader across a daemon restart.
//
// Each event goes to stdout as one line "<seconds since the epoch, microseconds> <event>", so
// a benchmark can tell the moment a command reached the card.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// MIFARE Classic 1K as a PC/SC contactless reader shows it.
constexpr const char *kDefaultAtr = "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 00 00 6A";
constexpr const char *kDefaultUidAnswer = "04 A1 6A 81 90 00";
const Bytes kGetUid = {0xFF, 0xCA, 0x00, 0x00, 0x00};
const Bytes kInsNotSupported = {0x6D, 0x00};
constexpr int kReconnectMs = 100;

volatile sig_atomic_t gRemoved = 0;

void OnSignal(int) { gRemoved = 1; }

// Hex digits in pairs; blanks and colons between bytes are allowed.
std::optional<Bytes> ParseHex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':') {
      if (high >= 0) return std::nullopt;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

std::string Hex(const Bytes &bytes) {
  std::string out;
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
    out += buf;
  }
  return out;
}

void Event(const std::string &what) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::printf("%lld.%06ld %s\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000, what.c_str());
  std::fflush(stdout);
}

// Waits until fd is readable (fd < 0: only sleeps) or timeoutMs passed; false once the card
// was removed. The removal signals are blocked except inside ppoll, so none is missed.
bool WaitReadable(int fd, int timeoutMs, const sigset_t &openMask) {
  pollfd p{fd, POLLIN, 0};
  timespec ts{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  int r = ppoll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, timeoutMs < 0 ? nullptr : &ts, &openMask);
  if (r < 0 && errno != EINTR) {
    std::perror("ppoll");
    std::exit(1);
  }
  return !gRemoved;
}

int ConnectOnce(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    std::exit(1);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendMessage(int fd, const Bytes &payload) {
  Bytes msg{static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
  msg.insert(msg.end(), payload.begin(), payload.end());
  std::size_t done = 0;
  while (done < msg.size()) {
    ssize_t n = send(fd, msg.data() + done, msg.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Card {
  Bytes atr;
  Bytes uidAnswer;

  // Answers one message from vpcd; false when the answer could not be sent.
  bool Handle(int fd, const Bytes &payload) const {
    if (payload.size() == 1) {
      switch (payload[0]) {
        case 0: Event("power-off"); return true;
        case 1: Event("power-on"); return true;
        case 2: Event("reset"); return true;
        case 4: Event("atr " + Hex(atr)); return SendMessage(fd, atr);
        default: Event("control " + Hex(payload) + " ignored"); return true;
      }
    }
    const Bytes &answer = payload == kGetUid ? uidAnswer : kInsNotSupported;
    Event("apdu " + Hex(payload) + " -> " + Hex(answer));
    return SendMessage(fd, answer);
  }
};

// Serves one connection until vpcd closes it (true) or the card is removed (false).
bool Serve(int fd, const Card &card, const sigset_t &openMask) {
  Bytes buf;
  std::uint8_t chunk[4096];
  const int one = 1;
  for (;;) {
    if (!WaitReadable(fd, -1, openMask)) return false;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    // vpcd sends a message's length and its payload apart; a delayed acknowledgement of the
    // first part would hold the second back by tens of milliseconds. Linux clears the flag
    // again on its own, so it is set after every read.
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    buf.insert(buf.end(), chunk, chunk + n);
    while (buf.size() >= 2) {
      std::size_t len = static_cast<std::size_t>(buf[0]) << 8 | buf[1];
      if (buf.size() < 2 + len) break;
      Bytes payload(buf.begin() + 2, buf.begin() + 2 + static_cast<std::ptrdiff_t>(len));
      buf.erase(buf.begin(), buf.begin() + 2 + static_cast<std::ptrdiff_t>(len));
      if (payload.empty()) continue;
      if (!card.Handle(fd, payload)) return true;
    }
  }
}

[[noreturn]] void Usage(int code) {
  std::fprintf(code ? stderr : stdout,
               "usage: kxvcard --port PORT [--atr HEX] [--uid-answer HEX]\n"
               "  Lies on the vpcd reader at 127.0.0.1:PORT until SIGTERM, SIGINT or SIGHUP.\n"
               "  --atr HEX         the ATR (default %s)\n"
               "  --uid-answer HEX  the answer to FF CA 00 00 00 with its status word (default %s)\n"
               "  Any other command is answered 6D 00.\n",
               kDefaultAtr, kDefaultUidAnswer);
  std::exit(code);
}

Bytes HexArg(const char *name, const char *text, std::size_t minSize) {
  auto bytes = ParseHex(text);
  if (!bytes || bytes->size() < minSize || bytes->size() > 0xFFFF) {
    std::fprintf(stderr, "kxvcard: %s needs at least %zu bytes as hex, not '%s'\n", name, minSize, text);
    std::exit(2);
  }
  return *bytes;
}

}  // namespace

int main(int argc, char **argv) {
  long port = -1;
  const char *atrText = kDefaultAtr;
  const char *answerText = kDefaultUidAnswer;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help") Usage(0);
    if (i + 1 >= argc) Usage(2);
    const char *value = argv[++i];
    if (arg == "--port") {
      char *end = nullptr;
      port = std::strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || port < 1 || port > 65535) Usage(2);
    } else if (arg == "--atr") {
      atrText = value;
    } else if (arg == "--uid-answer") {
      answerText = value;
    } else {
      Usage(2);
    }
  }
  if (port < 0) Usage(2);
  // An ATR is at least TS and T0; a response APDU at least its status word.
  const Card card{HexArg("--atr", atrText, 2), HexArg("--uid-answer", answerText, 2)};

  sigset_t removal, openMask;
  sigemptyset(&removal);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&removal, s);
  sigprocmask(SIG_BLOCK, &removal, &openMask);
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);

  Event("waiting for reader on port " + std::to_string(port));
  while (!gRemoved) {
    int fd = ConnectOnce(static_cast<std::uint16_t>(port));
    if (fd < 0) {
      WaitReadable(-1, kReconnectMs, openMask);
      continue;
    }
    Event("placed");
    bool readerGone = Serve(fd, card, openMask);
    close(fd);
    Event(readerGone ? "reader gone" : "removed");
  }
  return 0;
}
