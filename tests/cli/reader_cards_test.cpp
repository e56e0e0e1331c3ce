#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader_cards.h"
#include "uKX_SmartcardIntf.h"

namespace kxcard {
namespace {

// One event record of the library: its kind, reader and card identifier.
struct Record {
  std::int32_t Kind;
  std::u16string Reader;
  std::u16string CardId;
};

Record Found(const std::u16string &R) { return {KX_EVENT_READER_FOUND, R, {}}; }
Record Gone(const std::u16string &R) { return {KX_EVENT_READER_REMOVED, R, {}}; }
Record Inserted(const std::u16string &R) { return {KX_EVENT_CARD_INSERTED, R, {}}; }
Record Id(const std::u16string &R, const std::u16string &Uid) { return {KX_EVENT_CARD_ID, R, Uid}; }
Record Removed(const std::u16string &R) { return {KX_EVENT_CARD_REMOVED, R, {}}; }
Record Error(const std::u16string &R) { return {KX_EVENT_CARD_ERROR, R, {}}; }

// A card placed and identified.
std::vector<Record> Tap(const std::u16string &R, const std::u16string &Uid) { return {Inserted(R), Id(R, Uid)}; }

struct Scene {
  const char *Name;
  std::vector<std::vector<Record>> Steps;
  std::vector<std::string> CardEvents;  // "READER +UID" or "READER -", in order
  std::string State;                    // each reader as "READER:UID", "READER:-", "READER:?" (no UID)
};

std::string Utf8(const std::u16string &Text) { return std::string(Text.begin(), Text.end()); }

// The events of a scene's records and the state after them, in the forms of Scene. Times go
// up by one second a record so the state shows which record each reader's entry came from.
std::pair<std::vector<std::string>, std::string> Play(const Scene &S) {
  ReaderCards Cards;
  std::vector<std::string> Events;
  LocalTime Time{};
  for (const auto &Step : S.Steps) {
    for (const Record &R : Step) {
      ++Time.Local.tm_sec;
      const ReaderCards::Change C = Cards.Apply(Time, R.Kind, R.Reader, R.CardId);
      if (C.Card) {
        EXPECT_EQ(C.Card->Reader, R.Reader) << S.Name;
        EXPECT_EQ(C.Card->Time.Local.tm_sec, Time.Local.tm_sec) << S.Name;
        Events.push_back(Utf8(C.Card->Reader) + (C.Card->Present ? " +" + Utf8(C.Card->CardId) : " -"));
      }
      EXPECT_EQ(C.Attached.has_value(), R.Kind == KX_EVENT_READER_FOUND || R.Kind == KX_EVENT_READER_REMOVED) << S.Name;
    }
  }
  return {Events, Cards.StateJson()};
}

// The startup of two empty readers: found, then their first look, which finds no card.
const std::vector<Record> TwoEmpty = {Found(u"A"), Found(u"B"), Removed(u"A"), Removed(u"B")};

TEST(KxcardReaderCards, ScenesReaderByReader) {
  const std::vector<Scene> Scenes = {
      {"one reader", {{Found(u"A"), Removed(u"A")}, Tap(u"A", u"04 A1"), {Removed(u"A")}, Tap(u"A", u"04 A2")},
       {"A +04 A1", "A -", "A +04 A2"}, "A:04 A2"},
      {"startup with empty readers", {TwoEmpty}, {}, "A:- B:-"},
      {"two readers", {TwoEmpty, Tap(u"B", u"0B"), Tap(u"A", u"0A")}, {"B +0B", "A +0A"}, "A:0A B:0B"},
      {"a removal on one reader while the other holds a card",
       {TwoEmpty, Tap(u"A", u"0A"), Tap(u"B", u"0B"), {Removed(u"A")}}, {"A +0A", "B +0B", "A -"}, "A:- B:0B"},
      {"a card found on a reader at start", {{Found(u"A"), Inserted(u"A"), Id(u"A", u"0A")}}, {"A +0A"}, "A:0A"},
      {"a card whose UID was not read, then taken away", {TwoEmpty, {Inserted(u"A")}}, {}, "A:? B:-"},
      {"... and taken away", {TwoEmpty, {Inserted(u"A"), Removed(u"A")}}, {"A -"}, "A:- B:-"},
      {"its UID read later", {TwoEmpty, {Inserted(u"A")}, {Id(u"A", u"0A")}}, {"A +0A"}, "A:0A B:-"},
      {"a card swapped between two looks", {TwoEmpty, Tap(u"A", u"0A"), Tap(u"A", u"0C")}, {"A +0A", "A +0C"}, "A:0C B:-"},
      {"a removal delivered twice", {TwoEmpty, Tap(u"A", u"0A"), {Removed(u"A"), Removed(u"A")}}, {"A +0A", "A -"},
       "A:- B:-"},
      {"a card error keeps the card", {TwoEmpty, Tap(u"A", u"0A"), {Error(u"A")}}, {"A +0A"}, "A:0A B:-"},
      {"a reader removed after its card", {TwoEmpty, Tap(u"B", u"0B"), {Removed(u"B"), Gone(u"B")}}, {"B +0B", "B -"},
       "A:-"},
      {"a reader removed with its card", {TwoEmpty, Tap(u"B", u"0B"), {Gone(u"B")}}, {"B +0B", "B -"}, "A:-"},
      {"a reader found again is empty", {TwoEmpty, Tap(u"A", u"0A"), {Gone(u"A"), Found(u"A")}}, {"A +0A", "A -"},
       "B:- A:-"},
  };
  for (const Scene &S : Scenes) {
    const auto [Events, State] = Play(S);
    EXPECT_EQ(Events, S.CardEvents) << S.Name;
    // The state's entries in the scene's short form.
    std::string Short;
    for (std::size_t At = State.find("\"reader\":\""); At != std::string::npos; At = State.find("\"reader\":\"", At + 1)) {
      const std::size_t Name = At + 10;
      const std::string Reader = State.substr(Name, State.find('"', Name) - Name);
      const bool Present = State.compare(State.find("\"present\":", At) + 10, 4, "true") == 0;
      const std::size_t Id = State.find("\"card_id\":\"", At) + 11;
      const std::string Uid = State.substr(Id, State.find('"', Id) - Id);
      Short += (Short.empty() ? "" : " ") + Reader + ":" + (!Present ? "-" : Uid.empty() ? "?" : Uid);
    }
    EXPECT_EQ(Short, S.State) << S.Name << ": " << State;
  }
}

// Each entry of the state is the card object of the reader's last change, with its time.
TEST(KxcardReaderCards, StateIsTheCardObjectOfEachReader) {
  ReaderCards Cards;
  EXPECT_EQ(Cards.StateJson(), R"({"readers":[]})");
  LocalTime T{};
  T.Local.tm_year = 126;
  T.Local.tm_mday = 1;
  Cards.Apply(T, KX_EVENT_READER_FOUND, u"A \"1\"", u"");
  T.Millisecond = 5;
  Cards.Apply(T, KX_EVENT_READER_FOUND, u"B", u"");
  const ReaderCards::Change C = Cards.Apply(T, KX_EVENT_CARD_ID, u"B", u"04 A1");
  EXPECT_EQ(Cards.StateJson(), R"({"readers":[)"
                               R"({"time":"2026-01-01T00:00:00.000+00:00","reader":"A \"1\"","present":false,"card_id":""},)"
                               R"({"time":"2026-01-01T00:00:00.005+00:00","reader":"B","present":true,"card_id":"04 A1"}]})");
  ASSERT_TRUE(C.Card);
  EXPECT_EQ(CardLine(true, *C.Card), R"({"time":"2026-01-01T00:00:00.005+00:00","reader":"B","present":true,"card_id":"04 A1"})");
}

}  // namespace
}  // namespace kxcard
