#include "web/server.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "web/http.h"
#include "web/serve_policy.h"
#include "net_os.h"  // web/posix or web/win32, as CMake chose

namespace kxcard {

extern const char kServePage[];  // page.cpp

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A whole request head must come within this from the connection's start, so a client that
// sends a byte now and then (slowloris) holds its connection no longer.
constexpr auto kRequestDeadline = 5s;
// A client whose socket takes nothing for this long is dropped.
constexpr auto kWriteTimeout = 5s;
// After an answer, what the client still sends is read and dropped for this long at most:
// closing with input unread would reset the connection before the client has read the answer.
constexpr auto kLinger = 2s;
// A comment this often keeps proxies and browsers from giving up on a quiet stream, and finds
// a client that has gone.
constexpr auto kKeepAlive = 15s;
// Connections that hold no stream (reading a request, answering, lingering): one more closes the
// oldest of them, so idle connections, however many, never keep a new one waiting.
constexpr std::size_t kMaxPending = 128;
// Accepted at most per look at the listening socket, so the others are served in between.
constexpr int kAcceptBatch = 64;
// Reads of one connection at most per look at it.
constexpr int kReadsPerLook = 4;
// With no descriptor left and none to take back, accepting rests this long.
constexpr auto kAcceptPause = 100ms;
// A fixed, small send buffer: a client that stops reading fills it after a few hundred events;
// then its output waits out kWriteTimeout or its queue in the stream overflows, and it is
// dropped, where the system's own tuning would buffer megabytes for it.
constexpr int kSendBuffer = 16 * 1024;
// What a client gets when every place is taken: a stream that asks the browser to come back later
// (a browser's EventSource gives up for good on any answer but 200) and says why.
constexpr std::string_view kFull = "retry: 10000\n: too many clients, every place is taken; try again later\n\n";
constexpr std::string_view kCsp =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "frame-ancestors 'none'";

enum class Phase { Request, Reply, Stream, Linger };

struct Connection {
  Connection(os::Socket S, Clock::time_point Now) : Socket(S), Deadline(Now + kRequestDeadline) {}
  ~Connection() { Close(); }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  void Close() {
    if (Socket != os::kNoSocket) os::CloseSocket(Socket);
    Socket = os::kNoSocket;
    Client.reset();
  }
  bool Open() const { return Socket != os::kNoSocket; }

  os::Socket Socket;
  Phase State = Phase::Request;
  // Request: the end of the whole head. Reply, or a stream with output: the last progress plus
  // kWriteTimeout. A stream without: its next keep-alive. Linger: its end.
  Clock::time_point Deadline;
  std::string In;  // the request head so far
  std::string Out;  // what is still to be sent
  bool Chunked = false;  // a stream to an HTTP/1.1 client
  std::unique_ptr<EventStream::Client> Client;
};

std::string Hex(std::size_t Value) {
  char Text[16];
  const auto End = std::to_chars(Text, Text + sizeof Text, Value, 16).ptr;
  return std::string(Text, End);
}

// The address a connection came in on, as HostAllowed takes it.
std::string LocalAddress(os::Socket S) {
  sockaddr_storage Address{};
  socklen_t Size = sizeof Address;
  char Text[NI_MAXHOST] = "";
  if (getsockname(S, reinterpret_cast<sockaddr *>(&Address), &Size) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr *>(&Address), Size, Text, sizeof Text, nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return Text;
}

int BoundPort(os::Socket S) {
  sockaddr_storage Address{};
  socklen_t Size = sizeof Address;
  if (getsockname(S, reinterpret_cast<sockaddr *>(&Address), &Size) != 0) return 0;
  const auto *Any = reinterpret_cast<const sockaddr *>(&Address);
  const std::uint16_t Port = Any->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(Any)->sin6_port
                                                        : reinterpret_cast<const sockaddr_in *>(Any)->sin_port;
  return ntohs(Port);
}

// A socket of Type bound to Address:Port (localhost: 127.0.0.1); nothing when that fails.
os::Socket Bind(const std::string &Address, int Port, int Type) {
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = Type;
  Hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo *Found = nullptr;
  const std::string Host = Address == "localhost" ? "127.0.0.1" : Address;
  if (getaddrinfo(Host.c_str(), std::to_string(Port).c_str(), &Hints, &Found) != 0) return os::kNoSocket;
  os::Socket S = os::NewSocket(Found->ai_family, Type);
  if (S != os::kNoSocket) {
    if (Type == SOCK_STREAM) os::ReservePort(S);
    if (bind(S, Found->ai_addr, static_cast<socklen_t>(Found->ai_addrlen)) != 0) {
      os::CloseSocket(S);
      S = os::kNoSocket;
    }
  }
  freeaddrinfo(Found);
  return S;
}

// The server thread's wake-up: a datagram socket on the loopback that sends to itself, which the
// poll sees (Winsock polls sockets only, so no pipe).
os::Socket WakeSocket() {
  os::Socket S = Bind("127.0.0.1", 0, SOCK_DGRAM);
  if (S == os::kNoSocket) return S;
  sockaddr_in Self{};
  Self.sin_family = AF_INET;
  Self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Self.sin_port = htons(static_cast<std::uint16_t>(BoundPort(S)));
  if (connect(S, reinterpret_cast<sockaddr *>(&Self), sizeof Self) != 0) {
    os::CloseSocket(S);
    return os::kNoSocket;
  }
  return S;
}

class HttpServer final : public Server {
 public:
  HttpServer(const ServeOptions &Opts, EventStream &Stream) : FOpts(Opts), FStream(Stream) {}

  ~HttpServer() override {
    FStopping = true;
    if (FThread.joinable()) {
      os::Send(FWake, "x", 1);
      FThread.join();
    }
    FStream.SetWake({});
    FStream.Close();
    if (FListener != os::kNoSocket) os::CloseSocket(FListener);
    if (FWake != os::kNoSocket) os::CloseSocket(FWake);
  }

  bool Listen(std::string &Error) {
    if (!os::StartSockets()) {
      Error = "cannot use the network";
      return false;
    }
    FWake = WakeSocket();
    if (FWake == os::kNoSocket) {
      Error = "cannot make the server's wake-up socket";
      return false;
    }
    FListener = Bind(FOpts.Address, FOpts.Port, SOCK_STREAM);
    if (FListener == os::kNoSocket || listen(FListener, SOMAXCONN) != 0 || (FPort = BoundPort(FListener)) == 0) {
      Error = "cannot listen on " + HostPort(FOpts.Port) + " (is the port taken?)";
      return false;
    }
    FStream.SetWake([this] {
      if (!FWakePending.exchange(true)) os::Send(FWake, "x", 1);
    });
    FThread = std::thread([this] { Serve(); });
    return true;
  }

  std::string Url() const override { return "http://" + HostPort(FPort) + "/"; }

 private:
  std::string HostPort(int Port) const {
    const bool V6 = FOpts.Address.find(':') != std::string::npos;
    return (V6 ? "[" + FOpts.Address + "]" : FOpts.Address) + ":" + std::to_string(Port);
  }

  void Serve() {
    std::vector<pollfd> Fds;
    while (!FStopping) {
      const bool Accepting = Clock::now() >= FAcceptPausedUntil;
      const int Wait = PollSet(Fds, Accepting);
      if (os::PollSockets(Fds.data(), Fds.size(), Wait) < 0 && !os::Interrupted()) {
        std::this_thread::sleep_for(kAcceptPause);  // not to spin on a failure that lasts
        continue;
      }
      const bool Woken = (Fds[0].revents & POLLIN) != 0;
      if (Woken) {
        char Drain[64];
        while (os::Receive(FWake, Drain, sizeof Drain) > 0) {
        }
        FWakePending = false;  // after the drain: a wake from here on is seen by the next poll
      }
      const Clock::time_point Now = Clock::now();
      const std::size_t First = Accepting ? 2 : 1;
      for (std::size_t I = 0; I < FConnections.size(); ++I) Look(*FConnections[I], Fds[First + I].revents, Woken, Now);
      std::erase_if(FConnections, [](const auto &C) { return !C->Open(); });
      if (Accepting && (Fds[1].revents & POLLIN)) Accept(Now);
    }
    // The listening socket first: from here on a new connection is refused, which a browser retries.
    os::CloseSocket(FListener);
    FListener = os::kNoSocket;
    for (const auto &C : FConnections) {
      if (C->State == Phase::Stream) End(*C, Clock::now());
      if (!C->Out.empty()) os::Send(C->Socket, C->Out.data(), C->Out.size());  // once, never waiting
    }
    FConnections.clear();
  }

  // Fills Fds with the wake-up, the listening socket while Accepting, and every connection;
  // returns how long the poll may wait: until the nearest deadline.
  int PollSet(std::vector<pollfd> &Fds, bool Accepting) const {
    Fds.clear();
    Fds.push_back({FWake, POLLIN, 0});
    if (Accepting) Fds.push_back({FListener, POLLIN, 0});
    Clock::time_point Next = Accepting ? Clock::time_point::max() : FAcceptPausedUntil;
    for (const auto &C : FConnections) {
      const bool Reading = C->State != Phase::Reply;
      Fds.push_back({C->Socket, static_cast<short>((Reading ? POLLIN : 0) | (C->Out.empty() ? 0 : POLLOUT)), 0});
      Next = std::min(Next, C->Deadline);
    }
    if (Next == Clock::time_point::max()) return -1;
    const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(Left, 0, 60'000));
  }

  // What the poll found for C (Got), whether the stream has news (Woken), and C's deadline.
  void Look(Connection &C, short Got, bool Woken, Clock::time_point Now) {
    if (Got & (POLLIN | POLLHUP | POLLERR)) Read(C, Now);
    if (C.Open() && !C.Out.empty() && (Got & (POLLOUT | POLLHUP | POLLERR))) Flush(C, Now);
    if (C.Open() && C.State == Phase::Stream && C.Out.empty() && (Woken || Now >= C.Deadline)) Take(C, Now);
    // Past its deadline: a request not whole, an answer or stream output not taken, a linger done.
    if (C.Open() && Now >= C.Deadline && (C.State != Phase::Stream || !C.Out.empty())) C.Close();
  }

  void Accept(Clock::time_point Now) {
    for (int I = 0; I < kAcceptBatch; ++I) {
      const os::Socket S = os::AcceptSocket(FListener);
      if (S == os::kNoSocket) {
        if (!os::OutOfDescriptors()) return;  // none waiting
        if (DropOldestPending()) continue;    // a descriptor taken back: accept again
        FAcceptPausedUntil = Now + kAcceptPause;
        return;
      }
      setsockopt(S, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&kSendBuffer), sizeof kSendBuffer);
      FConnections.push_back(std::make_unique<Connection>(S, Now));
      const auto Pending = std::count_if(FConnections.begin(), FConnections.end(),
                                         [](const auto &C) { return C->State != Phase::Stream; });
      if (static_cast<std::size_t>(Pending) > kMaxPending) DropOldestPending();
    }
  }

  // Closes the connection that has held no stream the longest; false when there is none.
  bool DropOldestPending() {
    const auto Oldest = std::find_if(FConnections.begin(), FConnections.end(),
                                     [](const auto &C) { return C->State != Phase::Stream; });
    if (Oldest == FConnections.end()) return false;
    FConnections.erase(Oldest);
    return true;
  }

  void Read(Connection &C, Clock::time_point Now) {
    char Buffer[16 * 1024];
    // A bounded amount per look, so that a client which sends without pause (a flood being
    // dropped) cannot keep the thread from the others; the next poll finds the rest.
    for (int Reads = 0; Reads < kReadsPerLook; ++Reads) {
      const long Got = os::Receive(C.Socket, Buffer, sizeof Buffer);
      if (Got == 0 || (Got < 0 && !os::WouldBlock())) {
        C.Close();  // the client has gone, or its connection broke
        return;
      }
      if (Got < 0) return;
      if (C.State != Phase::Request) continue;  // past its request, what a client sends is dropped
      const std::size_t Searched = C.In.size();
      C.In.append(Buffer, static_cast<std::size_t>(Got));
      const std::size_t End = HeadEnd(C.In, Searched);
      if (End != std::string::npos && End <= kMaxRequestHead) {
        Answer(C, ParseRequest(std::string_view(C.In).substr(0, End)), Now);
        C.In = std::string();
      } else if (C.In.size() > kMaxRequestHead) {
        const std::string_view Method = std::string_view(C.In).substr(0, C.In.find(' '));
        Refuse(C, 431, "Request header fields too large\n", Method, Now);
        C.In = std::string();
      }
      if (!C.Open()) return;
      if (C.State == Phase::Request) continue;
      if (!C.Out.empty()) Flush(C, Now);
      return;
    }
  }

  void Answer(Connection &C, const HttpRequest &Req, Clock::time_point Now) {
    if (Req.Status != 0) {
      Refuse(C, Req.Status, Req.Status == 505 ? "HTTP version not supported\n" : "Bad request\n", Req.Method, Now);
    } else if (!HostAllowed(Req.Host, LocalAddress(C.Socket), FPort)) {
      Refuse(C, 421, "Misdirected request: this server answers to localhost and its own address only\n", Req.Method,
             Now);
    } else if (Req.Method != "GET" && Req.Method != "HEAD") {
      Reply(C, 405, "text/plain; charset=utf-8", "Method not allowed\n", Req, {{"Allow", "GET, HEAD"}}, Now);
    } else if (Req.Path == "/") {
      Reply(C, 200, "text/html; charset=utf-8", kServePage, Req, {{"Content-Security-Policy", std::string(kCsp)}}, Now);
    } else if (Req.Path != "/events" && Req.Path != "/state") {
      Reply(C, 404, "text/plain; charset=utf-8", "Not found\n", Req, {}, Now);
    } else if (!OriginAdmitted(Req.HasOrigin, Req.Origin, Req.Host, FOpts.AllowOrigins)) {
      Reply(C, 403, "text/plain; charset=utf-8", "Forbidden: pages of this origin may not read the card readers\n", Req,
            {}, Now);
    } else if (Req.Path == "/state") {
      Reply(C, 200, "application/json", FStream.State() + "\n", Req, {{"Cache-Control", "no-store"}}, Now);
    } else {
      Events(C, Req, Now);
    }
  }

  // The headers of every answer: CORS for an allowed origin, and the connection's end.
  HttpHeaders Common(const HttpRequest &Req, HttpHeaders Headers) const {
    const std::string Origin = AllowedOrigin(Req.Origin, FOpts.AllowOrigins);
    if (!Origin.empty()) Headers.emplace_back("Access-Control-Allow-Origin", Origin);
    if (!FOpts.AllowOrigins.empty()) Headers.emplace_back("Vary", "Origin");
    Headers.emplace_back("X-Content-Type-Options", "nosniff");
    Headers.emplace_back("Connection", "close");
    return Headers;
  }

  // An answer to a request that is not served: no CORS header, whatever it asked; a HEAD
  // request (Method, as far as it was read) gets the head alone, as every HEAD answer.
  void Refuse(Connection &C, int Status, std::string_view Text, std::string_view Method, Clock::time_point Now) {
    HttpRequest Bare;
    Bare.Method = Method == "HEAD" ? "HEAD" : "";
    Reply(C, Status, "text/plain; charset=utf-8", Text, Bare, {}, Now);
  }

  void Reply(Connection &C, int Status, std::string_view Type, std::string_view Body, const HttpRequest &Req,
             HttpHeaders Headers, Clock::time_point Now) {
    Headers.emplace_back("Content-Type", std::string(Type));
    Headers.emplace_back("Content-Length", std::to_string(Body.size()));
    C.Out = ResponseHead(Status, Common(Req, std::move(Headers)));
    if (Req.Method != "HEAD") C.Out += Body;
    C.State = Phase::Reply;
    C.Deadline = Now + kWriteTimeout;
  }

  // A place among the stream's clients, or the answer that asks to come back later.
  void Events(Connection &C, const HttpRequest &Req, Clock::time_point Now) {
    C.Chunked = !Req.Http10;  // an HTTP/1.0 client reads the stream to the connection's end
    HttpHeaders Headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}};
    if (C.Chunked) Headers.emplace_back("Transfer-Encoding", "chunked");
    C.Out = ResponseHead(200, Common(Req, std::move(Headers)));
    C.Deadline = Now + kWriteTimeout;
    if (Req.Method == "HEAD") {
      C.State = Phase::Reply;
      return;
    }
    C.Client = FStream.Connect();
    if (!C.Client) {
      C.Out += Frame(C, kFull);
      End(C, Now);
      return;
    }
    C.State = Phase::Stream;
    Take(C, Now);
  }

  // What the stream has for C's client; a keep-alive comment when it was quiet for kKeepAlive.
  void Take(Connection &C, Clock::time_point Now) {
    const std::optional<std::string> Text = C.Client->Next();
    if (!Text) {
      End(C, Now);  // the stream closed, or dropped this client
    } else if (!Text->empty() || Now >= C.Deadline) {
      C.Out += Frame(C, Text->empty() ? ": keep-alive\n\n" : *Text);
    } else {
      return;
    }
    C.Deadline = Now + kWriteTimeout;
    Flush(C, Now);
  }

  // Ends C's stream: its place is free, the last chunk follows what is still to be sent.
  void End(Connection &C, Clock::time_point Now) {
    C.Client.reset();
    if (C.Chunked) C.Out += "0\r\n\r\n";
    C.State = Phase::Reply;
    C.Deadline = Now + kWriteTimeout;
  }

  static std::string Frame(const Connection &C, std::string_view Text) {
    if (!C.Chunked) return std::string(Text);
    return Hex(Text.size()) + "\r\n" + std::string(Text) + "\r\n";
  }

  void Flush(Connection &C, Clock::time_point Now) {
    std::size_t Sent = 0;
    while (Sent < C.Out.size()) {
      const long Put = os::Send(C.Socket, C.Out.data() + Sent, C.Out.size() - Sent);
      if (Put < 0 && !os::WouldBlock()) {
        C.Close();
        return;
      }
      if (Put <= 0) break;
      Sent += static_cast<std::size_t>(Put);
    }
    if (Sent == 0) return;
    C.Out.erase(0, Sent);
    C.Deadline = Now + kWriteTimeout;
    if (!C.Out.empty()) return;
    if (C.State == Phase::Stream) {
      C.Deadline = Now + kKeepAlive;
    } else if (C.State == Phase::Reply) {
      // All said: no more to send, and what the client still sends is read until it closes.
      shutdown(C.Socket, os::kShutWrite);
      C.State = Phase::Linger;
      C.Deadline = Now + kLinger;
    }
  }

  const ServeOptions FOpts;
  EventStream &FStream;
  os::Socket FListener = os::kNoSocket;
  os::Socket FWake = os::kNoSocket;
  std::atomic<bool> FWakePending = false;
  std::atomic<bool> FStopping = false;
  int FPort = 0;
  Clock::time_point FAcceptPausedUntil{};
  std::vector<std::unique_ptr<Connection>> FConnections;  // in the order they came; the server thread's
  std::thread FThread;
};

}  // namespace

std::unique_ptr<Server> Server::Start(const ServeOptions &Opts, EventStream &Stream, std::string &Error) {
  auto New = std::make_unique<HttpServer>(Opts, Stream);
  if (!New->Listen(Error)) return nullptr;
  return New;
}

}  // namespace kxcard
