#include "web/event_stream.h"

#include <algorithm>
#include <chrono>

namespace kxcard {

namespace {

// How long a browser waits before it reconnects a lost stream.
constexpr std::string_view kRetryHint = "retry: 2000\n\n";

std::uint64_t MicrosecondsNow() {
  const auto Now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Now).count());
}

}  // namespace

std::string SseEvent(std::uint64_t Id, std::string_view Kind, std::string_view Data) {
  return "id: " + std::to_string(Id) + "\n" + SseEvent(Kind, Data);
}

std::string SseEvent(std::string_view Kind, std::string_view Data) {
  std::string Text = "event: ";
  Text += Kind;
  Text += "\ndata: ";
  Text += Data;
  Text += "\n\n";
  return Text;
}

EventStream::EventStream(std::size_t MaxClients, std::size_t MaxQueued, std::string State)
    : FMaxClients(MaxClients), FMaxQueued(MaxQueued), FState(std::move(State)) {}

EventStream::~EventStream() { Close(); }

void EventStream::PublishLog(std::string_view Json) {
  std::lock_guard Guard(FLock);
  Queue("log", Json);
}

// The event and the state change together, so a client gets the event or a state that holds it,
// never both nor neither.
void EventStream::Publish(std::string_view Kind, std::string_view Json, std::string State) {
  std::lock_guard Guard(FLock);
  Queue(Kind, Json);
  FState = std::move(State);
}

void EventStream::SetState(std::string State) {
  std::lock_guard Guard(FLock);
  FState = std::move(State);
}

std::string EventStream::State() {
  std::lock_guard Guard(FLock);
  return FState;
}

void EventStream::Queue(std::string_view Kind, std::string_view Data) {
  FLastId = std::max(FLastId + 1, MicrosecondsNow());
  std::string Text = SseEvent(FLastId, Kind, Data);
  for (Client *C : FClients) {
    if (C->FEnded) continue;
    if (C->FQueue.size() >= FMaxQueued) {
      C->FEnded = true;
      C->FQueue.clear();
    } else {
      C->FQueue.push_back(Text);
    }
  }
  if (FWakeServer && !FClients.empty()) FWakeServer();
}

void EventStream::SetWake(std::function<void()> Wake) {
  std::lock_guard Guard(FLock);
  FWakeServer = std::move(Wake);
}

std::unique_ptr<EventStream::Client> EventStream::Connect() {
  std::lock_guard Guard(FLock);
  if (FClosed || FClients.size() >= FMaxClients) return nullptr;
  std::unique_ptr<Client> New(new Client(*this, std::string(kRetryHint) + SseEvent("state", FState)));
  FClients.push_back(New.get());
  return New;
}

void EventStream::Close() {
  std::lock_guard Guard(FLock);
  FClosed = true;
  for (Client *C : FClients) {
    C->FEnded = true;
  }
  if (FWakeServer) FWakeServer();
}

void EventStream::Disconnect(Client *Gone) {
  std::lock_guard Guard(FLock);
  FClients.erase(std::remove(FClients.begin(), FClients.end(), Gone), FClients.end());
}

EventStream::Client::~Client() { FStream.Disconnect(this); }

std::optional<std::string> EventStream::Client::Next() {
  std::lock_guard Guard(FStream.FLock);
  if (FEnded) return std::nullopt;
  std::string Text;
  for (const std::string &Event : FQueue) Text += Event;
  FQueue.clear();
  return Text;
}

}  // namespace kxcard
