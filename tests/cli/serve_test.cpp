#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "web/event_stream.h"
#include "web/http.h"
#include "web/serve_policy.h"

namespace kxcard {
namespace {

using namespace std::chrono_literals;

// Every "id: N" of a text the stream gave, in order.
std::vector<std::uint64_t> Ids(const std::string &Text) {
  std::vector<std::uint64_t> Found;
  for (std::size_t At = Text.find("id: "); At != std::string::npos; At = Text.find("id: ", At + 1)) {
    Found.push_back(std::stoull(Text.substr(At + 4)));
  }
  return Found;
}

bool Increasing(const std::vector<std::uint64_t> &Ids) {
  return std::adjacent_find(Ids.begin(), Ids.end(), std::greater_equal<>()) == Ids.end();
}

// A client that stops reading loses its place once its queue is full; one that reads gets every
// event, and the host thread's publishing never waits on either.
TEST(KxcardEventStream, AClientThatStopsReadingIsDroppedWhileOthersReceiveAll) {
  constexpr std::size_t kQueued = 4;  // the retry hint counts as one
  EventStream Stream(8, kQueued, "{}");
  auto Reading = Stream.Connect();
  auto Stalled = Stream.Connect();
  ASSERT_TRUE(Reading && Stalled);
  std::string Received;
  for (int I = 1; I <= 20; ++I) {
    Stream.PublishLog(R"({"message":"m"})");
    Received += Reading->Next().value_or("(dropped)");
    if (I == static_cast<int>(kQueued) - 1) {
      // At its bound but not past it: nothing lost yet. From here on it reads no more.
      const auto Text = Stalled->Next();
      ASSERT_TRUE(Text);
      EXPECT_TRUE(Text->starts_with("retry: "));
      EXPECT_EQ(Ids(*Text).size(), 3u);
    }
  }
  EXPECT_FALSE(Stalled->Next()) << "a client " << kQueued << " events behind was kept";
  EXPECT_EQ(Ids(Received).size(), 20u);
  EXPECT_TRUE(Increasing(Ids(Received))) << Received;
  EXPECT_EQ(Received.find("(dropped)"), std::string::npos);
}

// A new client gets the retry hint and the state as it is when it connects, then only what came
// after; the client limit counts open clients only; Close ends every stream and refuses new ones.
TEST(KxcardEventStream, WhatANewClientGetsAndWhenItIsRefused) {
  EventStream Stream(2, 16, "S0");
  const std::string Greeting = "retry: 2000\n\n" + SseEvent("state", "S0");
  EXPECT_EQ(Greeting, "retry: 2000\n\nevent: state\ndata: S0\n\n") << "the state carries no id";
  auto First = Stream.Connect();
  ASSERT_TRUE(First);
  EXPECT_EQ(First->Next().value(), Greeting);

  Stream.Publish("card", R"({"card_id":"04 A1"})", "S1");
  Stream.PublishLog(R"({"message":"after"})");
  const std::string After = First->Next().value();
  const std::vector<std::uint64_t> AfterIds = Ids(After);
  ASSERT_EQ(AfterIds.size(), 2u) << After;
  EXPECT_EQ(After, SseEvent(AfterIds[0], "card", R"({"card_id":"04 A1"})") + SseEvent(AfterIds[1], "log", R"({"message":"after"})"));
  auto Second = Stream.Connect();
  ASSERT_TRUE(Second);
  EXPECT_EQ(Second->Next().value(), "retry: 2000\n\n" + SseEvent("state", "S1")) << "the state holds the card: the card event is not sent again";
  Stream.SetState("S2");
  EXPECT_EQ(Second->Next().value(), "") << "a state alone is no event";
  EXPECT_FALSE(Stream.Connect()) << "a third client past the limit of 2";
  Second.reset();
  auto Third = Stream.Connect();
  ASSERT_TRUE(Third) << "a client's place stays taken after it left";

  EXPECT_EQ(Third->Next().value(), "retry: 2000\n\n" + SseEvent("state", "S2"));
  EXPECT_EQ(Third->Next().value(), "") << "nothing new";
  Stream.Close();
  EXPECT_FALSE(First->Next());
  EXPECT_FALSE(Third->Next());
  Third.reset();
  EXPECT_FALSE(Stream.Connect());
}

// A page that reconnects after a restart sends the last id it saw: every id of the new run must be
// above it, however many events the last run sent.
TEST(KxcardEventStream, IdsKeepIncreasingAcrossARestart) {
  std::string Before;
  {
    EventStream Last(1, 1000, "S");
    auto Client = Last.Connect();
    for (int I = 0; I < 500; ++I) Last.PublishLog(R"({"message":"m"})");
    Before = Client->Next().value();
  }
  std::this_thread::sleep_for(1ms);  // a restart takes far longer
  EventStream Next(1, 16, "S");
  auto Client = Next.Connect();
  Next.PublishLog(R"({"message":"after"})");
  std::vector<std::uint64_t> All = Ids(Before);
  const std::vector<std::uint64_t> After = Ids(Client->Next().value());
  All.insert(All.end(), After.begin(), After.end());
  ASSERT_EQ(All.size(), 501u);
  EXPECT_TRUE(Increasing(All));
}

// What a request head asks, and the heads that are refused before anything else looks at them.
TEST(KxcardHttp, RequestHeads) {
  struct Case {
    std::string_view Head;
    int Status;
    std::string_view Path = "";
    std::string_view Host = "";
  };
  const std::vector<Case> Cases = {
      {"GET /events HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", 0, "/events", "localhost:8080"},
      {"GET /?x=1 HTTP/1.1\r\nhost:  localhost:8080 \r\n\r\n", 0, "/", "localhost:8080"},
      {"GET / HTTP/1.1\nHost: a\n\n", 0, "/", "a"},  // bare line feeds
      {"GET / HTTP/1.0\r\n\r\n", 0, "/", ""},        // HTTP/1.0 needs no Host
      {"GET / HTTP/1.1\r\n\r\n", 400},               // HTTP/1.1 does
      {"GET / HTTP/1.1\r\nHost: localhost:1\r\nHost: evil.example\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : localhost:1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost:1\r\n X-Folded: on\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost:1\r\nno colon\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"GET /\r\n\r\n", 400},
      {"GET http://evil.example/ HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"\r\n\r\n", 400},
      {std::string_view("GET /\0 HTTP/1.1\r\nHost: a\r\n\r\n", 28), 400},  // control characters
      {"GET / HTTP/1.1\r\nHost: a\rX-Smuggled: 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Bell: \a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Tab: a\tb\r\n\r\n", 0, "/", "a"},
  };
  for (const Case &C : Cases) {
    const HttpRequest Req = ParseRequest(C.Head);
    EXPECT_EQ(Req.Status, C.Status) << C.Head;
    if (C.Status != 0) continue;
    EXPECT_EQ(Req.Path, C.Path) << C.Head;
    EXPECT_EQ(Req.Host, C.Host) << C.Head;
  }
  const HttpRequest Old = ParseRequest("GET / HTTP/1.0\r\nOrigin: http://a\r\n\r\n");
  EXPECT_TRUE(Old.Http10 && Old.HasOrigin && Old.Origin == "http://a");
}

// The head's end is found however the bytes arrive, also one at a time.
TEST(KxcardHttp, HeadEndAcrossReads) {
  const std::string Head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const std::string &Text : {Head, Head + "body", std::string("GET / HTTP/1.1\nHost: a\n\nrest")}) {
    const std::size_t Expected = Text.find("\n\n") != std::string::npos ? Text.find("\n\n") + 2 : Head.size();
    std::size_t Found = std::string::npos;
    for (std::size_t Size = 1; Size <= Text.size() && Found == std::string::npos; ++Size) {
      Found = HeadEnd(std::string_view(Text).substr(0, Size), Size - 1);
    }
    EXPECT_EQ(Found, Expected) << Text;
  }
  EXPECT_EQ(HeadEnd("GET / HTTP/1.1\r\nHost: a\r\n"), std::string::npos);
}

TEST(KxcardServePolicy, OriginsThatMayHoldAPlace) {
  const std::vector<std::string> Allowed = {"http://localhost:3000"};
  // Has an Origin, the Origin, the request's Host, admitted.
  const std::vector<std::tuple<bool, std::string_view, std::string_view, bool>> Cases = {
      {false, "", "localhost:8080", true},  // not a browser
      {true, "http://localhost:8080", "localhost:8080", true},  // kxcard's own page
      {true, "http://LocalHost:8080", "localhost:8080", true},
      {true, "http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {true, "http://localhost:3000", "localhost:8080", true},  // --allow-origin
      {true, "http://localhost:3001", "localhost:8080", false},
      {true, "http://127.0.0.1:8080", "localhost:8080", false},  // another origin, though the same machine
      {true, "https://localhost:8080", "localhost:8080", false},
      {true, "http://evil.example", "localhost:8080", false},
      {true, "null", "localhost:8080", false},
      {true, "", "localhost:8080", false},
  };
  for (const auto &[Has, Origin, Host, Admitted] : Cases) {
    EXPECT_EQ(OriginAdmitted(Has, Origin, Host, Allowed), Admitted) << "Origin '" << Origin << "' to " << Host;
  }
}

TEST(KxcardServePolicy, HostHeaders) {
  // Host, the address the request came in on, the port served, allowed.
  const std::vector<std::tuple<std::string_view, std::string_view, int, bool>> Cases = {
      {"localhost:8080", "127.0.0.1", 8080, true},
      {"LocalHost:8080", "127.0.0.1", 8080, true},
      {"127.0.0.1:8080", "127.0.0.1", 8080, true},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "127.0.0.1", 8080, true},
      {"127.0.0.2:8080", "127.0.0.2", 8080, true},        // served on another loopback address
      {"127.0.0.1:8080", "::ffff:127.0.0.1", 8080, true},  // an IPv4 client of a dual-stack socket
      {"192.168.1.5:8080", "192.168.1.5", 8080, true},    // --serve-anywhere, by its address
      {"localhost", "127.0.0.1", 80, true},               // a browser leaves out port 80
      {"[::1]", "::1", 80, true},
      {"localhost:80", "127.0.0.1", 80, true},
      {"", "127.0.0.1", 8080, false},
      {"localhost", "127.0.0.1", 8080, false},
      {"localhost:8081", "127.0.0.1", 8080, false},
      {"localhost:08080", "127.0.0.1", 8080, false},
      {"localhost:8080:8080", "127.0.0.1", 8080, false},
      {"127.0.0.2:8080", "127.0.0.1", 8080, false},
      // DNS rebinding: names that resolve to the loopback are still other sites.
      {"evil.example:8080", "127.0.0.1", 8080, false},
      {"localhost.evil.example:8080", "127.0.0.1", 8080, false},
      {"127.0.0.1.nip.example:8080", "127.0.0.1", 8080, false},
      {"localhost.:8080", "127.0.0.1", 8080, false},
      {"evil.example:8080", "", 8080, false},
      {"::1:8080", "::1", 8080, false},                    // IPv6 needs its brackets
      {"[0:0:0:0:0:0:0:1]:8080", "127.0.0.1", 8080, false},
      {"[::1]:8080", "127.0.0.1", 8081, false},
  };
  for (const auto &[Host, Local, Port, Allowed] : Cases) {
    EXPECT_EQ(HostAllowed(Host, Local, Port), Allowed) << "Host '" << Host << "' on " << Local << " port " << Port;
  }
}

TEST(KxcardServePolicy, Origins) {
  const std::vector<std::pair<std::string_view, bool>> Cases = {
      {"http://localhost:3000", true},
      {"https://app.example.com", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:3000", true},
      {"https://[::1]", true},
      {"", false},
      {"*", false},
      {"null", false},
      {"localhost:3000", false},
      {"ftp://example.com", false},
      {"http://", false},
      {"http://example.com/", false},
      {"http://example.com/app", false},
      {"http://example.com:", false},
      {"http://example.com:65536", false},
      {"http://example.com:80a", false},
      {"http://user@example.com", false},
      {"http://exa mple.com", false},
      {"http://a:b:80", false},
      {"http://[::1", false},
      {"http://::1]:80", false},
      {"http://[::1]x", false},
      {"http://[]:80", false},
      {"http://[:::]:80", false},
      {"http://[1::2::3]", false},
  };
  for (const auto &[Text, Valid] : Cases) EXPECT_EQ(IsOrigin(Text), Valid) << "'" << Text << "'";

  const std::vector<std::string> Allowed = {"http://localhost:3000", "https://app.example.com"};
  EXPECT_EQ(AllowedOrigin("https://app.example.com", Allowed), "https://app.example.com");
  EXPECT_EQ(AllowedOrigin("http://localhost:3001", Allowed), "");
  EXPECT_EQ(AllowedOrigin("http://localhost:3000/", Allowed), "");
  EXPECT_EQ(AllowedOrigin("", Allowed), "");
  EXPECT_EQ(AllowedOrigin("http://localhost:3000", {}), "");
}

}  // namespace
}  // namespace kxcard
