// The events kxcard serves to web pages as Server-Sent Events. The host thread publishes; the
// server's thread takes what was published for each client. A client has a bounded queue of its
// own: one that stops reading loses its place instead of holding up the host thread or anyone else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kxcard {

// One SSE event: "id: N", "event: KIND", "data: DATA" and the blank line. DATA is one line.
std::string SseEvent(std::uint64_t Id, std::string_view Kind, std::string_view Data);
// The same without an id, which leaves a browser's last event id as it was.
std::string SseEvent(std::string_view Kind, std::string_view Data);

class EventStream {
 public:
  class Client;

  // State: what a client that connects now is given first, as its "state" event.
  EventStream(std::size_t MaxClients, std::size_t MaxQueued, std::string State);
  ~EventStream();
  EventStream(const EventStream &) = delete;
  EventStream &operator=(const EventStream &) = delete;

  // Host thread, never waiting on a client: a log line, as the JSON object kxcard prints; an
  // event of another kind ("card", "reader") with the state of every reader after it; or a
  // new state alone.
  void PublishLog(std::string_view Json);
  void Publish(std::string_view Kind, std::string_view Json, std::string State);
  void SetState(std::string State);

  // Before the first client: called, with the stream's lock held, whenever a client has something
  // new to take or has ended, so that a server waiting on its sockets looks. Must not block.
  void SetWake(std::function<void()> Wake);

  // Any thread: the data of the "state" event a client that connects now gets.
  std::string State();

  // Any thread: a new client, or nothing when MaxClients are connected or the stream is closed.
  // Its first text is the retry hint and the state, then come the events published after it.
  std::unique_ptr<Client> Connect();

  // Any thread: ends every client's stream and refuses new ones.
  void Close();

 private:
  // With FLock held: queues the event for every client.
  void Queue(std::string_view Kind, std::string_view Data);
  void Disconnect(Client *Gone);

  const std::size_t FMaxClients;
  const std::size_t FMaxQueued;
  std::mutex FLock;
  std::vector<Client *> FClients;
  std::function<void()> FWakeServer;  // SetWake
  // Ids follow the wall clock in microseconds and grow by at least one, so they keep increasing
  // across restarts and a reconnecting page's Last-Event-ID is below every id of this run.
  std::uint64_t FLastId = 0;
  std::string FState;  // the data of the "state" event
  bool FClosed = false;
};

class EventStream::Client {
 public:
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // The next text to send, without waiting (the server is woken through SetWake): the events
  // published since the last call, or "" when none came. Nothing once the stream was closed or
  // this client dropped.
  std::optional<std::string> Next();

 private:
  friend class EventStream;
  Client(EventStream &Stream, std::string First) : FStream(Stream), FQueue{std::move(First)} {}

  EventStream &FStream;
  std::deque<std::string> FQueue;  // guarded by FStream.FLock
  bool FEnded = false;             // dropped or closed; guarded by FStream.FLock
};

}  // namespace kxcard
