// kxcard's web server: GET /events streams an EventStream as Server-Sent Events, GET / is a page
// that shows them, GET /state is the stream's state of every reader as one JSON object (for a
// watchdog). One thread of its own serves every connection from one poll over its sockets,
// with a bound on each connection's time and memory; it touches only the EventStream, never the
// library.
#pragma once

#include <memory>
#include <string>

#include "web/event_stream.h"
#include "web/serve_options.h"

namespace kxcard {

class Server {
 public:
  // Listens on the address of Opts and serves Stream; nothing, with Error set, when it cannot
  // listen. Stream must outlive the server.
  static std::unique_ptr<Server> Start(const ServeOptions &Opts, EventStream &Stream, std::string &Error);

  // Stops listening first (a new connection is refused, which a browser's EventSource retries),
  // then ends every stream and connection; returns at once, whatever the clients do.
  virtual ~Server() = default;

  // http://ADDRESS:PORT/ with the port actually bound.
  virtual std::string Url() const = 0;
};

}  // namespace kxcard
