// The station's command line and what it publishes, apart from any broker.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "station/mqtt_payload.h"
#include "options.h"

namespace kxcard {
namespace {

// A URL without a port takes the one of its scheme, 1883 for mqtt and 8883 for mqtts, and one
// without a path takes the prefix kxcard. The path loses its leading slash but may have several
// levels, as in site/berlin. An IPv6 host is kept without its brackets.
TEST(MqttArgs, UrlGivesBrokerUserAndPrefix) {
  struct Case {
    std::string_view Url;
    bool Tls;
    std::string User, Host;
    int Port;
    std::string Prefix;
  };
  const std::vector<Case> Cases = {
      {"mqtt://broker.lan", false, "", "broker.lan", 1883, "kxcard"},
      {"mqtts://broker.lan", true, "", "broker.lan", 8883, "kxcard"},
      {"mqtt://door@10.0.0.2:1884/site/berlin", false, "door", "10.0.0.2", 1884, "site/berlin"},
      {"mqtts://[::1]:8884/x", true, "", "::1", 8884, "x"},
      {"mqtt://[fe80::1]", false, "", "fe80::1", 1883, "kxcard"},
  };
  for (const Case &C : Cases) {
    const ParsedArgs A = ParseArgs({"--mqtt", C.Url});
    // ASSERT rather than EXPECT, because the next line dereferences Mqtt, which only a parse that
    // succeeded is sure to have filled. The first bad URL therefore ends the whole test.
    ASSERT_EQ(A.What, Action::Run) << C.Url << ": " << A.Error;
    const MqttOptions &M = *A.Opts.Mqtt;
    EXPECT_EQ(M.Tls, C.Tls) << C.Url;
    EXPECT_EQ(M.User, C.User) << C.Url;
    EXPECT_EQ(M.Host, C.Host) << C.Url;
    EXPECT_EQ(M.Port, C.Port) << C.Url;
    EXPECT_EQ(M.Prefix, C.Prefix) << C.Url;
  }
  EXPECT_EQ(BrokerUrl(*ParseArgs({"--mqtt", "mqtts://u@[::1]/p"}).Opts.Mqtt), "mqtts://[::1]:8883");
}

TEST(MqttArgs, StationOptionsAndTheirDefaults) {
  // Values are given both as "--name=value" and as the next argument. --ha-discovery stands
  // without a value here: what follows is another option, so --json must stay an option of its own
  // and the discovery prefix falls back to homeassistant.
  const ParsedArgs A = ParseArgs({"--mqtt=mqtts://h", "--station", "door-1", "--spool", "/var/x", "--spool-max=5",
                              "--mqtt-cafile", "ca.pem", "--mqtt-cert", "c.pem", "--mqtt-key", "c.key",
                              "--mqtt-password-file", "pw", "--ha-discovery", "--json"});
  ASSERT_EQ(A.What, Action::Run) << A.Error;
  const MqttOptions &M = *A.Opts.Mqtt;
  EXPECT_EQ(M.Station, "door-1");
  EXPECT_EQ(M.Spool, "/var/x");
  EXPECT_EQ(M.SpoolMax, 5u);
  EXPECT_EQ(M.CaFile, "ca.pem");
  EXPECT_EQ(M.CertFile, "c.pem");
  EXPECT_EQ(M.KeyFile, "c.key");
  EXPECT_EQ(M.PasswordFile, "pw");
  EXPECT_EQ(M.HaDiscovery, "homeassistant");
  EXPECT_TRUE(A.Opts.Json);

  // The word after --ha-discovery is no option this time, so it is taken as the discovery prefix.
  const ParsedArgs B = ParseArgs({"--mqtt", "mqtt://h", "--ha-discovery", "ha/test", "--serve", "0"});
  ASSERT_EQ(B.What, Action::Run) << B.Error;
  EXPECT_EQ(B.Opts.Mqtt->HaDiscovery, "ha/test");
  EXPECT_EQ(B.Opts.Mqtt->SpoolMax, kDefaultSpoolMax);
  EXPECT_TRUE(B.Opts.Mqtt->Station.empty() && B.Opts.Mqtt->Spool.empty());  // host name, state directory
  EXPECT_TRUE(B.Opts.Serve);
  // A asked for discovery, and that alone brings the default age limit. The last check of this
  // test gives neither --ha-discovery nor --max-age and expects no limit at all.
  EXPECT_EQ(A.Opts.Mqtt->MaxAge, kDefaultHaMaxAge);  // a door acts on fresh taps only

  const ParsedArgs C = Parse({"--mqtt", "mqtt://h", "--max-age", "5", "--quiet"});
  ASSERT_EQ(C.What, Action::Run) << C.Error;
  EXPECT_EQ(C.Opts.Mqtt->MaxAge, 5);
  // --quiet has to reach both the general options and the station's own copy of the flag.
  EXPECT_TRUE(C.Opts.Quiet && C.Opts.Mqtt->Quiet);
  EXPECT_FALSE(Parse({"--mqtt", "mqtt://h"}).Opts.Mqtt->MaxAge);
}

// Each is refused with a message naming what was wrong; a password never comes from the command line.
TEST(MqttArgs, BadStationArgumentsAreErrors) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> Cases = {
      {{"--mqtt", "mqtt://h", "--max-age", "0"}, "--max-age needs a number of seconds"},
      {{"--max-age", "5"}, "need --mqtt"},
      {{"--mqtt", "http://h"}, "'http://h'"},
      {{"--mqtt", "mqtt://"}, "'mqtt://'"},
      {{"--mqtt", "mqtt://h:0"}, "'0'"},
      {{"--mqtt", "mqtt://h:65536"}, "'65536'"},
      {{"--mqtt", "mqtt://h:x"}, "'x'"},
      {{"--mqtt", "mqtt://user:secret@h"}, "--mqtt-password-file"},
      {{"--mqtt", "mqtt://@h"}, "'mqtt://@h'"},
      {{"--mqtt", "mqtt://h/a/+/b"}, "'a/+/b'"},
      {{"--mqtt", "mqtt://h/a#"}, "'a#'"},
      {{"--mqtt", "mqtt://h/a//b"}, "'a//b'"},
      {{"--mqtt", "mqtt://h/"}, "''"},
      {{"--mqtt", "mqtt://[::1"}, "'mqtt://[::1'"},
      {{"--mqtt", "mqtt://[:::]"}, "'mqtt://[:::]'"},
      {{"--mqtt", "mqtt://[1::2::3]:1883"}, "'mqtt://[1::2::3]:1883'"},
      {{"--mqtt", "mqtt://h h"}, "'mqtt://h h'"},
      {{"--mqtt", "mqtt://h", "--station", "a/b"}, "'a/b'"},
      {{"--mqtt", "mqtt://h", "--station", "#"}, "'#'"},
      {{"--mqtt", "mqtt://h", "--station", ""}, "''"},
      {{"--mqtt", "mqtt://h", "--spool-max", "0"}, "'0'"},
      {{"--mqtt", "mqtt://h", "--spool", ""}, "--spool needs a path"},
      {{"--mqtt", "mqtt://h", "--ha-discovery=a/+"}, "'a/+'"},
      {{"--mqtt", "mqtts://h", "--mqtt-cert", "c.pem"}, "go together"},
      {{"--mqtt", "mqtt://h", "--mqtt-cafile", "ca.pem"}, "mqtts://"},
      {{"--mqtt", "mqtt://h", "--once"}, "--once and --mqtt"},
      {{"--station", "x"}, "need --mqtt"},
      {{"--ha-discovery"}, "need --mqtt"},
  };
  for (const auto &[Args, Expected] : Cases) {
    const ParsedArgs A = ParseArgs(Args);
    EXPECT_EQ(A.What, Action::Error) << Args.back();
    EXPECT_NE(A.Error.find(Expected), std::string::npos) << A.Error << " lacks " << Expected;
  }
}

// The station's keys go behind those the card already has, whether the object was just built or
// reopened from its stored text. An object without keys must get no comma before the first one,
// which the "{}" case checks.
TEST(MqttPayload, CardObjectGainsTheStationsKeysLast) {
  const JsonObject Card = JsonObject().String("type", "card").String("card_id", "04 A1");
  EXPECT_EQ(CardPayload(Card, "door-1:ab:42", 1500, true, false),
            R"({"type":"card","card_id":"04 A1","id":"door-1:ab:42","age_ms":1500,"replayed":true,"stale":false})");
  // As kept in the store and taken up again.
  EXPECT_EQ(CardPayload(JsonObject::Reopen(Card.Text()), "s:1", 0, false, true),
            R"({"type":"card","card_id":"04 A1","id":"s:1","age_ms":0,"replayed":false,"stale":true})");
  EXPECT_EQ(CardPayload(JsonObject::Reopen("{}"), "s:1", 0, false, true), R"({"id":"s:1","age_ms":0,"replayed":false,"stale":true})");
}

TEST(MqttPayload, TopicsStatusAndDiscovery) {
  const StationTopics Topics("site/berlin", "door.1");
  EXPECT_EQ(Topics.Card, "site/berlin/door.1/card");
  EXPECT_EQ(Topics.Status, "site/berlin/door.1/status");
  EXPECT_EQ(Topics.Readers, "site/berlin/door.1/readers");
  // In order: online, the station, its store, 3 refused, 1 unstored, and no store moved aside. The
  // empty last field keeps damaged_store out of the first status; once it is set, the key appears
  // at the end.
  StationState State{true, "door.1", "00ff", 3, 1, ""};
  EXPECT_EQ(StatusPayload(State), R"({"state":"online","station":"door.1","store":"00ff","refused":3,"unstored":1})");
  State.Online = false;
  State.MovedAside = "/var/lib/kxcard/events.sqlite.damaged-1";
  EXPECT_EQ(StatusPayload(State), R"({"state":"offline","station":"door.1","store":"00ff","refused":3,"unstored":1,)"
                                  R"("damaged_store":"/var/lib/kxcard/events.sqlite.damaged-1"})");
  // The last will holds nothing that changes while connected.
  EXPECT_EQ(WillPayload(State), R"({"state":"offline","station":"door.1","store":"00ff"})");
  // Home Assistant's object ids have no '.'; distinct names give distinct ids, readers their own.
  EXPECT_EQ(HaDiscoveryTopic("homeassistant", "door.1"), "homeassistant/tag/kxcard_door_2e1/config");
  // The '.' is written as an underscore and its hexadecimal code 2e, so door.1 gives door_2e1. A
  // station really named door_2e1 must still get another id, so an underscore in a name cannot
  // simply pass through. A '-' stays as it is.
  EXPECT_NE(HaDiscoveryTopic("homeassistant", "door.1"), HaDiscoveryTopic("homeassistant", "door_1"));
  EXPECT_NE(HaDiscoveryTopic("homeassistant", "door_2e1"), HaDiscoveryTopic("homeassistant", "door.1"));
  EXPECT_EQ(HaDiscoveryTopic("homeassistant", "door-1"), "homeassistant/tag/kxcard_door-1/config");
  // With a reader's name the topic is that reader's own, apart from other readers' and from the
  // station's.
  EXPECT_NE(HaDiscoveryTopic("ha", "d", u"Reader 0"), HaDiscoveryTopic("ha", "d", u"Reader 1"));
  EXPECT_NE(HaDiscoveryTopic("ha", "d", u"Reader 0"), HaDiscoveryTopic("ha", "d"));
  // Only fragments of the configuration are compared, so its keys may change their order without
  // breaking the test.
  const std::string Config = HaDiscoveryConfig(Topics, "door.1", "1.0.2");
  EXPECT_NE(Config.find(R"("topic":"site/berlin/door.1/card")"), std::string::npos) << Config;
  EXPECT_NE(Config.find(R"("qos":1)"), std::string::npos) << Config;
  EXPECT_NE(Config.find(R"("identifiers":["kxcard_door.1"])"), std::string::npos) << Config;
  // The template takes the spaces out of the identifier, so "04 A1" is handed on as "04A1".
  EXPECT_NE(Config.find("{{ value_json.card_id | replace(' ', '') }}"), std::string::npos) << Config;
  // In Jinja the filter binds before "not": a payload without the stale key counts as fresh.
  EXPECT_NE(Config.find("not value_json.stale | default(false)"), std::string::npos) << Config;
  // Without a reader's name the template must not filter by reader, or the station's own entry
  // would miss taps.
  EXPECT_EQ(Config.find("value_json.reader =="), std::string::npos) << Config;
  // A reader's name is a Jinja string inside a JSON string.
  const std::string Reader = HaDiscoveryConfig(Topics, "door.1", "1.0.2", u"O'Neil \"A\" \\ 1");
  // Two escapings, one after the other. Jinja first turns O'Neil into O\'Neil and the single
  // backslash into two; JSON then doubles each of these backslashes and escapes the double quotes.
  // Done the other way round, the text would not decode to the reader's name.
  EXPECT_NE(Reader.find(R"(value_json.reader == 'O\\'Neil \"A\" \\\\ 1')"), std::string::npos) << Reader;
}

TEST(MqttPayload, TopicsBeyondMqttsLimitAreRefused) {
  // Of the three topics, readers has the longest last level, so it decides the length: 21 bytes
  // here.
  EXPECT_EQ(LongestTopic("kxcard", "door-1", ""), std::string("kxcard/door-1/readers").size());
  // The arguments are views into Url, which is the lambda's own copy and lives until the parse has
  // returned.
  const auto Args = [](std::string Url) {
    std::vector<std::string_view> V{"--mqtt", Url, "--station", "s"};
    return ParseArgs(V);
  };
  // Each round adds a level of 65 bytes with its slash. The first loop stops at 60003 bytes, which
  // leaves a prefix of 59994 and a longest topic of 60004 with "/s/readers", still within the
  // limit. The second stops at 66048, where the prefix alone is already beyond 65535.
  std::string Long = "mqtt://h/" + std::string(64, 'p');
  while (Long.size() < 60000) Long += "/" + std::string(64, 'p');
  EXPECT_EQ(Args(Long).What, Action::Run) << Args(Long).Error;
  while (Long.size() < 66000) Long += "/" + std::string(64, 'p');
  const auto A = Args(Long);
  EXPECT_EQ(A.What, Action::Error);
  EXPECT_NE(A.Error.find("beyond MQTT's 65535"), std::string::npos) << A.Error;
}

}  // namespace
}  // namespace kxcard
