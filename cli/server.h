// kxcard's web server: GET /events streams an EventStream as Server-Sent Events, GET / is a page
// that shows them. Its threads touch only the EventStream, never the library.
#pragma once

#include <memory>
#include <string>

#include "cli/event_stream.h"
#include "cli/options.h"

namespace kxcard {

class Server {
 public:
  // Listens on the address of Opts and serves Stream from threads of its own; nothing, with
  // Error set, when it cannot listen. Stream must outlive the server.
  static std::unique_ptr<Server> Start(const ServeOptions &Opts, EventStream &Stream, std::string &Error);

  // Ends every stream, stops listening and waits for the server's threads.
  virtual ~Server() = default;

  // http://ADDRESS:PORT/ with the port actually bound.
  virtual std::string Url() const = 0;
};

}  // namespace kxcard
