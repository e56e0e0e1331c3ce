#include "cli/server.h"

#include <atomic>
#include <chrono>
#include <thread>

// The library's header-only form on Windows and in the sanitizer builds, Debian's shared
// library otherwise.
#include <httplib.h>

#include "cli/serve_policy.h"

namespace kxcard {

extern const char kServePage[];  // page.cpp

namespace {

using namespace std::chrono_literals;
using httplib::Request;
using httplib::Response;

// A comment this often keeps proxies and browsers from giving up on a quiet stream.
constexpr auto kKeepAlive = 15s;
// How often a quiet stream looks whether its client has gone, so that its place is free again.
constexpr auto kGoneCheck = 1s;
// Threads beyond the streams' own, for the page and refused requests.
constexpr std::size_t kSpareThreads = 8;
// A client whose socket takes nothing for this long is dropped.
constexpr auto kWriteTimeout = 5s;
// A fixed, small send buffer: a client that stops reading fills it after a few hundred events,
// and then its writes wait out kWriteTimeout and it is dropped, where the system's own tuning
// would buffer megabytes for it and never let the server see it stalled.
constexpr int kSendBuffer = 16 * 1024;

void SetOption(socket_t Socket, int Name, int Value) {
  setsockopt(Socket, SOL_SOCKET, Name, reinterpret_cast<const char *>(&Value), sizeof Value);
}

// The listening socket's options; accepted sockets inherit the send buffer. The port stays this
// server's alone: the library's default (SO_REUSEPORT) would let a second kxcard listen on it
// too and take half of the connections.
void SetSocketOptions(socket_t Socket) {
#ifdef SO_EXCLUSIVEADDRUSE
  SetOption(Socket, SO_EXCLUSIVEADDRUSE, 1);  // Windows: no other socket may bind the port
#else
  SetOption(Socket, SO_REUSEADDR, 1);  // a restart may bind while the last run's connections linger
#endif
  SetOption(Socket, SO_SNDBUF, kSendBuffer);
}

void Refuse(Response &Res, int Status, const char *Text) {
  Res.status = Status;
  Res.set_content(Text, "text/plain; charset=utf-8");
}

class HttpServer final : public Server {
 public:
  HttpServer(const ServeOptions &Opts, EventStream &Stream) : FOpts(Opts), FStream(Stream) {}

  ~HttpServer() override {
    FStream.Close();
    FHttp.stop();
    if (FListener.joinable()) FListener.join();
  }

  bool Listen(std::string &Error) {
    const std::size_t Threads = FOpts.MaxClients + kSpareThreads;
    FHttp.new_task_queue = [Threads] { return new httplib::ThreadPool(Threads); };
    FHttp.set_socket_options(SetSocketOptions);
    FHttp.set_write_timeout(kWriteTimeout);
    FHttp.set_pre_routing_handler([this](const Request &Req, Response &Res) { return Screen(Req, Res); });
    FHttp.set_post_routing_handler([this](const Request &Req, Response &Res) { AddHeaders(Req, Res); });
    FHttp.Get("/", [](const Request &, Response &Res) {
      Res.set_header("Content-Security-Policy",
                     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                     "connect-src 'self'; frame-ancestors 'none'");
      Res.set_content(kServePage, "text/html; charset=utf-8");
    });
    FHttp.Get("/events", [this](const Request &Req, Response &Res) { Events(Req, Res); });
    FHttp.set_error_handler([](const Request &, Response &Res) {
      if (Res.status == 404) Refuse(Res, 404, "Not found\n");
    });
    if (FOpts.Port == 0) {
      FPort = FHttp.bind_to_any_port(FOpts.Address);
    } else if (FHttp.bind_to_port(FOpts.Address, FOpts.Port)) {
      FPort = FOpts.Port;
    }
    if (FPort <= 0) {
      Error = "cannot listen on " + HostPort(FOpts.Port) + " (is the port taken?)";
      return false;
    }
    FListener = std::thread([this] {
      FHttp.listen_after_bind();
      FListenerDone = true;
    });
    // stop() before the listener runs would be lost and leave it running for good.
    while (!FHttp.is_running() && !FListenerDone) std::this_thread::sleep_for(1ms);
    return true;
  }

  std::string Url() const override { return "http://" + HostPort(FPort) + "/"; }

 private:
  std::string HostPort(int Port) const {
    const bool V6 = FOpts.Address.find(':') != std::string::npos;
    return (V6 ? "[" + FOpts.Address + "]" : FOpts.Address) + ":" + std::to_string(Port);
  }

  // Before routing: a Host of another name (DNS rebinding) and methods other than GET and HEAD.
  httplib::Server::HandlerResponse Screen(const Request &Req, Response &Res) const {
    if (!HostAllowed(Req.get_header_value("Host"), Req.local_addr, FPort)) {
      Refuse(Res, 421, "Misdirected request: this server answers to localhost and its own address only\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (Req.method != "GET" && Req.method != "HEAD") {
      Res.set_header("Allow", "GET, HEAD");
      Refuse(Res, 405, "Method not allowed\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void AddHeaders(const Request &Req, Response &Res) const {
    const std::string Origin = AllowedOrigin(Req.get_header_value("Origin"), FOpts.AllowOrigins);
    if (!Origin.empty()) Res.set_header("Access-Control-Allow-Origin", Origin);
    if (!FOpts.AllowOrigins.empty()) Res.set_header("Vary", "Origin");
    Res.set_header("X-Content-Type-Options", "nosniff");
  }

  void Events(const Request &Req, Response &Res) {
    Res.set_header("Cache-Control", "no-store");
    if (Req.method == "HEAD") {
      Res.set_content("", "text/event-stream");
      return;
    }
    std::shared_ptr<EventStream::Client> Client = FStream.Connect();
    if (!Client) {
      Res.set_header("Retry-After", "5");
      Refuse(Res, 503, "Too many clients\n");
      return;
    }
    Res.set_chunked_content_provider(
        "text/event-stream", [Client, Quiet = 0s](std::size_t, httplib::DataSink &Sink) mutable {
          const std::optional<std::string> Text = Client->Next(kGoneCheck);
          if (!Text) {
            Sink.done();
            return true;
          }
          if (Text->empty()) {
            if (!Sink.is_writable()) return false;
            Quiet += kGoneCheck;
            if (Quiet < kKeepAlive) return true;
          }
          Quiet = 0s;
          const std::string Chunk = Text->empty() ? std::string(": keep-alive\n\n") : *Text;
          return Sink.write(Chunk.data(), Chunk.size());
        });
  }

  const ServeOptions FOpts;
  EventStream &FStream;
  httplib::Server FHttp;
  int FPort = 0;
  std::atomic<bool> FListenerDone = false;
  std::thread FListener;
};

}  // namespace

std::unique_ptr<Server> Server::Start(const ServeOptions &Opts, EventStream &Stream, std::string &Error) {
  auto New = std::make_unique<HttpServer>(Opts, Stream);
  if (!New->Listen(Error)) return nullptr;
  return New;
}

}  // namespace kxcard
