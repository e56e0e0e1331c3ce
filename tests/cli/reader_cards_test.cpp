/*
 * Plays sequences of library events into a ReaderCards and checks what each one reports and what
 * state is left at the end. A scene is one row of a table: Play feeds its records to a fresh
 * ReaderCards, notes card changes and errors in a short form and returns them with the state's
 * JSON, which the test then cuts down to a short form as well. The order of the records matters,
 * since a report depends on what the reader held before. The last test compares whole JSON texts,
 * because the short form leaves out times, ATRs and status words.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader_cards.h"
#include "uKX_SmartcardIntf.h"

namespace kxcard {
namespace {

// One event record of the library: its kind, reader and card identifier, and for an insertion
// how its read ended.
struct Record {
  std::int32_t Kind;
  std::u16string Reader;
  std::u16string CardId;
  // Stays KX_READ_NONE for records that say nothing about a read, so only Unread has to set it.
  std::int32_t Read = KX_READ_NONE;
  bool Retrying = false;
};

// The fields left out of these lists take their defaults, KX_READ_NONE and no retry.
Record Found(const std::u16string &R) { return {KX_EVENT_READER_FOUND, R, {}}; }
Record Gone(const std::u16string &R) { return {KX_EVENT_READER_REMOVED, R, {}}; }
Record Inserted(const std::u16string &R) { return {KX_EVENT_CARD_INSERTED, R, {}}; }
Record Id(const std::u16string &R, const std::u16string &Uid) { return {KX_EVENT_CARD_ID, R, Uid}; }
Record Removed(const std::u16string &R) { return {KX_EVENT_CARD_REMOVED, R, {}}; }
Record Error(const std::u16string &R) { return {KX_EVENT_CARD_ERROR, R, {}}; }
// An insertion whose UID read ended with Read, the library reading it again (Retrying) or not.
Record Unread(const std::u16string &R, std::int32_t Read, bool Retrying) {
  return {KX_EVENT_CARD_INSERTED, R, {}, Read, Retrying};
}

// A card placed and identified.
std::vector<Record> Tap(const std::u16string &R, const std::u16string &Uid) { return {Inserted(R), Id(R, Uid)}; }

struct Scene {
  const char *Name;
  // The grouping into steps is for the reader of the table only; Play runs through all records one
  // by one.
  std::vector<std::vector<Record>> Steps;
  // A '+' behind the reason means that the library is still reading the card again.
  std::vector<std::string> CardEvents;  // "READER +UID", "READER -" or "READER !REASON", in order
  // Entries are separated by one space and stand in the order in which the readers were found.
  std::string State;  // each reader as "READER:UID", "READER:-", "READER:?" (no UID) or "READER:?REASON"
};

// Narrows each UTF-16 unit to one char, which is right for ASCII only; names and identifiers in
// the scenes must keep to it.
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
      // A Record has no codes of its own, so they are derived from how the read ended: a result
      // code for a failed read, a status word for one without data, and 0 for both otherwise.
      const LibraryEvent E{.Kind = R.Kind,
                           .Reader = R.Reader,
                           .CardId = R.CardId,
                           .Read = R.Read,
                           .Result = R.Read == KX_READ_FAILED ? 0x80100069 : 0,
                           .Sw12 = static_cast<std::uint16_t>(R.Read == KX_READ_NO_DATA ? 0x6A81 : 0),
                           .Retrying = R.Retrying};
      const ReaderCards::Change C = Cards.Apply(Time, E);
      // Card and Error are looked at separately, since a change may hold either or neither. The
      // second must equal that of the record just applied, so a change cannot carry the time of an
      // earlier one.
      if (C.Card) {
        EXPECT_EQ(C.Card->Reader, R.Reader) << S.Name;
        EXPECT_EQ(C.Card->Time.Local.tm_sec, Time.Local.tm_sec) << S.Name;
        Events.push_back(Utf8(C.Card->Reader) + (C.Card->Present ? " +" + Utf8(C.Card->CardId) : " -"));
      }
      if (C.Error) {
        EXPECT_EQ(C.Error->Reader, R.Reader) << S.Name;
        const std::string Line = CardErrorLine(true, *C.Error);
        // 10 is the length of "reason":" with its quotes, so Reason is where the value starts; it
        // ends at the next quote.
        const std::size_t Reason = Line.find("\"reason\":\"") + 10;
        Events.push_back(Utf8(C.Error->Reader) + " !" + Line.substr(Reason, Line.find('"', Reason) - Reason) +
                         (C.Error->Retrying ? "+" : ""));
      }
      // Attached must be set for a reader found or removed and for no other kind of record.
      EXPECT_EQ(C.Attached.has_value(), R.Kind == KX_EVENT_READER_FOUND || R.Kind == KX_EVENT_READER_REMOVED) << S.Name;
    }
  }
  return {Events, Cards.StateJson()};
}

// The startup of two empty readers: found, then their first look, which finds no card.
const std::vector<Record> TwoEmpty = {Found(u"A"), Found(u"B"), Removed(u"A"), Removed(u"B")};

TEST(KxcardReaderCards, ScenesReaderByReader) {
  // Rows worth knowing before a change: a removal from a reader that is already empty reports
  // nothing, and neither does an insertion without word of its UID, though the state then shows
  // "A:?". A final error keeps the reason given before, so no_uid+ is followed by no_uid; with
  // none given it is unknown. An error alone already counts as a card present, so its removal is
  // reported. A reader that goes with its card reports the removal first, and one found again
  // moves to the end of the list.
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
      {"a card given up after its UID", {TwoEmpty, Tap(u"A", u"0A"), {Error(u"A")}}, {"A +0A", "A !unknown"},
       "A:?unknown B:-"},
      {"a card without UID, read again", {TwoEmpty, {Unread(u"A", KX_READ_NO_DATA, true)}}, {"A !no_uid+"},
       "A:?no_uid B:-"},
      {"... and given up", {TwoEmpty, {Unread(u"A", KX_READ_NO_DATA, true)}, {Error(u"A")}}, {"A !no_uid+", "A !no_uid"},
       "A:?no_uid B:-"},
      {"... and read at last", {TwoEmpty, {Unread(u"A", KX_READ_FAILED, true)}, {Id(u"A", u"0A")}},
       {"A !read_failed+", "A +0A"}, "A:0A B:-"},
      {"... or taken away", {TwoEmpty, {Unread(u"A", KX_READ_FAILED, false), Removed(u"A")}}, {"A !read_failed", "A -"},
       "A:- B:-"},
      {"a card the library gave up without saying why", {TwoEmpty, {Inserted(u"A")}, {Error(u"A")}}, {"A !unknown"},
       "A:?unknown B:-"},
      {"a mute card, never inserted", {TwoEmpty, {Error(u"A")}, {Removed(u"A")}}, {"A !unknown", "A -"}, "A:- B:-"},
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
    // Goes from one reader key to the next; everything looked up in the body is searched from that
    // key on. The numbers added are the lengths of the keys skipped, such as 11 for "card_id":".
    for (std::size_t At = State.find("\"reader\":\""); At != std::string::npos; At = State.find("\"reader\":\"", At + 1)) {
      const std::size_t Name = At + 10;
      const std::string Reader = State.substr(Name, State.find('"', Name) - Name);
      const bool Present = State.compare(State.find("\"present\":", At) + 10, 4, "true") == 0;
      const std::size_t Id = State.find("\"card_id\":\"", At) + 11;
      const std::string Uid = State.substr(Id, State.find('"', Id) - Id);
      // The first closing brace ends either the error object inside this entry or, without an
      // error, the entry itself. A reason found before it thus belongs to this reader; one found
      // behind it is a later reader's, and npos is larger as well.
      const std::size_t Entry = State.find('}', At);
      const std::size_t Reason = State.find("\"error\":{\"reason\":\"", At);
      const std::string Error = Reason < Entry ? State.substr(Reason + 19, State.find('"', Reason + 19) - Reason - 19) : "";
      // Presence is asked first, since the UID is empty both for an empty reader and for a card
      // that was not read.
      Short += (Short.empty() ? "" : " ") + Reader + ":" + (!Present ? "-" : Uid.empty() ? "?" + Error : Uid);
    }
    EXPECT_EQ(Short, S.State) << S.Name << ": " << State;
  }
}

// Each entry of the state is the card object of the reader's last change, with its time and the
// ATR of its card, and the reason of a card error.
TEST(KxcardReaderCards, StateIsTheCardObjectOfEachReader) {
  ReaderCards Cards;
  EXPECT_EQ(Cards.StateJson(), R"({"readers":[]})");
  LocalTime T{};
  // tm_year counts from 1900, so 126 is 2026. The month counts from 0 and may stay zero for
  // January, but the day counts from 1 and has to be set.
  T.Local.tm_year = 126;
  T.Local.tm_mday = 1;
  Cards.Apply(T, {.Kind = KX_EVENT_READER_FOUND, .Reader = u"A \"1\""});
  // Reader A was found at .000, yet its entry below shows .005: the insertion, not the finding,
  // was its last change. It still stands before B, as its place does not move with a change.
  T.Millisecond = 5;
  Cards.Apply(T, {.Kind = KX_EVENT_READER_FOUND, .Reader = u"B"});
  const ReaderCards::Change E = Cards.Apply(T, {.Kind = KX_EVENT_CARD_INSERTED,
                                                .Reader = u"A \"1\"",
                                                .Atr = "3B 00",
                                                .Read = KX_READ_NO_DATA,
                                                .Sw12 = 0x6A81,
                                                .Retrying = true});
  const ReaderCards::Change C =
      Cards.Apply(T, {.Kind = KX_EVENT_CARD_ID, .Reader = u"B", .CardId = u"04 A1", .Atr = "3B 8F 80 01"});
  // B got its identifier without an insertion before it and is present all the same. Only A's
  // entry has an error key, with the status word 0x6A81 written as "6A 81".
  EXPECT_EQ(Cards.StateJson(),
            R"({"readers":[)"
            R"({"type":"card","time":"2026-01-01T00:00:00.005+00:00","reader":"A \"1\"","present":true,"card_id":"",)"
            R"("atr":"3B 00","error":{"reason":"no_uid","sw":"6A 81","retrying":true}},)"
            R"({"type":"card","time":"2026-01-01T00:00:00.005+00:00","reader":"B","present":true,"card_id":"04 A1",)"
            R"("atr":"3B 8F 80 01"}]})");
  ASSERT_TRUE(C.Card);
  EXPECT_EQ(CardLine(true, *C.Card), R"({"type":"card","time":"2026-01-01T00:00:00.005+00:00","reader":"B",)"
                                     R"("present":true,"card_id":"04 A1","atr":"3B 8F 80 01"})");
  ASSERT_TRUE(E.Error);
  // The line for an error has the reason, status word and retry flag at its top level, where the
  // state nests them under error.
  EXPECT_EQ(CardErrorLine(true, *E.Error), R"({"type":"card_error","time":"2026-01-01T00:00:00.005+00:00",)"
                                           R"("reader":"A \"1\"","atr":"3B 00","reason":"no_uid","sw":"6A 81","retrying":true})");
  // The removal carries the ATR of the card that left.
  const ReaderCards::Change Gone = Cards.Apply(T, {.Kind = KX_EVENT_CARD_REMOVED, .Reader = u"B"});
  // The removal event brought no ATR, so the one expected here can only come from what was kept
  // for B. The identifier, in contrast, is empty once the card is gone.
  ASSERT_TRUE(Gone.Card);
  EXPECT_EQ(Gone.Card->Atr, "3B 8F 80 01");
  EXPECT_EQ(Gone.Card->CardId, u"");
}

}  // namespace
}  // namespace kxcard
