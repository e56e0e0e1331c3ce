// The shipped library as a host uses it: the export, the seven slots and the two callbacks,
// against the fake resource manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kx_host.h"
#include "tests/fake/fake_world.h"

namespace kx::test {
namespace {

using fake::FakeWorld;
using fake::Hex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using TLines = std::vector<std::u16string>;

// A reader's name as the fake is told it and as the host reads it.
struct TName {
  std::string Utf8;
  std::u16string Text;
};
const TName Reader0{"Reader 0", u"Reader 0"};
const TName Reader1{"Reader 1", u"Reader 1"};
const std::u16string Succeeded = u"SCardEstablishContext succeeded.";
const std::u16string Failed = u"SCardEstablishContext failed.";
const std::u16string UidA = u"01 02 03 04";
const std::u16string UidB = u"05 06 07 08";

class HostTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_THAT(Host.Faults, IsEmpty()); }

  // Starts Card with Host's callbacks and waits until the empty Reader0 has been found and
  // its first check (no card) delivered. Returns where the events of the test begin.
  int StartWithReader(THostSmartcard &Card) {
    World.AddReader(Reader0.Utf8);
    Card.Install(Host);
    Card.Start();
    EXPECT_TRUE(Host.Arrives({u"New reader found: " + Reader0.Text}));
    EXPECT_TRUE(Host.Arrives({u"Card removed from " + Reader0.Text}));
    return static_cast<int>(Host.Events.size());
  }

  // Block as consecutive events at or after From; unless Block ends in a card-ID call, the
  // event after it is none either. Returns where Block stands.
  int ExpectEvent(int From, const TLines &Block) const {
    const int At = Host.Find(Block, From);
    EXPECT_GE(At, 0) << ::testing::PrintToString(Block) << " not in "
                     << ::testing::PrintToString(TLines(Host.Events.begin() + From, Host.Events.end()));
    const std::size_t After = At + Block.size();
    if (At >= 0 && !THostRecorder::IsCardIDEvent(Block.back()) && After < Host.Events.size()) {
      EXPECT_FALSE(THostRecorder::IsCardIDEvent(Host.Events[After])) << "after " << ::testing::PrintToString(Block.back());
    }
    return At;
  }

  // The two card-state lines for Reader0 in State at once, then Block at a later tick.
  void ExpectStateThenEvent(int From, const std::u16string &State, const TLines &Block) const {
    const int Notice =
        ExpectEvent(From, {u"Card state changed at " + Reader0.Text, u"Card State changed in " + Reader0.Text + u" to " + State});
    if (Notice >= 0) ExpectEvent(Notice + 2, Block);
  }

  // Card A (UID 01 02 03 04) answers on Reader0; PlaceCardA also puts it on the reader.
  void ScriptCardA() { World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex("01 02 03 04 90 00")); }
  void PlaceCardA() {
    ScriptCardA();
    World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  }

  // Reader1 attached, card B (UID 05 06 07 08) answering on it once placed.
  void AddReader1ForCardB() {
    World.AddReader(Reader1.Utf8);
    World.SetCardAnswer(Reader1.Utf8, Hex("FF CA 00 00 00"), Hex("05 06 07 08 90 00"));
  }

  // Until the objects are idle: every hand-over posted has run, and no timer ticked for three of
  // its periods (it stays enabled while an event is queued). What tests of absence wait for.
  static void Settle() { ASSERT_TRUE(PumpUntilQuiet(3 * static_cast<int>(fake::FAKE_PERIODS.Tick))); }
  // Until nothing more can come of a running object: its monitor is back in its wait with nothing
  // to report and no card to read again (the fake's word), so every hand-over it made has run;
  // then the host's queue is emptied.
  void Idle() {
    ASSERT_TRUE(PumpUntil([&] { return World.MonitorIdle(); }));
    Settle();
  }

  // Whether the library sent Command to a card.
  bool Sent(const fake::TFakeBytes &Command) const {
    for (const auto &Call : World.Calls("SCardTransmit"))
      if (Call.Data == Command) return true;
    return false;
  }

  FakeWorld World;  // first: it outlives every smartcard object of a test
  THostRecorder Host;
};

// --- the interface ------------------------------------------------------------------------

TEST_F(HostTest, StartLogsTheContextWithinTheCallAndBeforeAnyReader) {
  World.AddReader(Reader0.Utf8);
  THostSmartcard Card;
  Card.Install(Host);
  Card.Start();
  EXPECT_THAT(Host.Lines, ElementsAre(Succeeded));
  ASSERT_TRUE(Host.Arrives({u"New reader found: " + Reader0.Text}));
  EXPECT_EQ(Host.Lines.front(), Succeeded);
}

// No service at the start: the failure line, then nothing while the object waits for the
// service (a second Start says the failure again), then the lines of any start once it comes.
TEST_F(HostTest, RefusedContextLogsTheFailureAndWaitsForTheService) {
  World.SetEstablishResult(SCARD_SCOPE_SYSTEM, SCARD_E_NO_SERVICE);
  World.SetEstablishResult(SCARD_SCOPE_USER, SCARD_E_NO_SERVICE);
  World.AddReader(Reader0.Utf8);
  THostSmartcard Card;
  Card.Install(Host);
  Card.Start();
  PumpFor(5 * static_cast<int>(fake::FAKE_PERIODS.Retry));
  Card.Start();
  EXPECT_THAT(Host.Lines, ElementsAre(Failed, Failed));
  World.SetEstablishResult(SCARD_SCOPE_SYSTEM, SCARD_S_SUCCESS);
  World.SetEstablishResult(SCARD_SCOPE_USER, SCARD_S_SUCCESS);
  ASSERT_TRUE(Host.Arrives({u"New reader found: " + Reader0.Text}));
  EXPECT_THAT(std::vector<std::u16string>(Host.Lines.begin(), Host.Lines.begin() + 3),
              ElementsAre(Failed, Failed, Succeeded));
  PlaceCardA();
  EXPECT_TRUE(Host.Arrives({u"Card ID: " + UidA}));
}

TEST_F(HostTest, StartWithoutLogCallbackDropsItsMessage) {
  THostSmartcard Card;
  Card.Start();
  Card.Install(Host);
  World.AddReader(Reader0.Utf8);
  ASSERT_TRUE(Host.Arrives({u"New reader found: " + Reader0.Text}));
  EXPECT_FALSE(Host.HasLine(Succeeded));
}

TEST_F(HostTest, ReferenceCountingHasNoEffect) {
  THostSmartcard Card;
  IKX_Smartcard *Intf = Card.Intf();
  for (int I = 0; I < 5; ++I) {
    EXPECT_EQ(Intf->lpVtbl->AddRef(Intf), -1);
    EXPECT_EQ(Intf->lpVtbl->Release(Intf), -1);
    EXPECT_EQ(Intf->lpVtbl->Release(Intf), -1);
  }
  StartWithReader(Card);  // still alive and running
  EXPECT_EQ(Intf->lpVtbl->Release(Intf), -1);
  World.RemoveReader(Reader0.Utf8);
  EXPECT_TRUE(Host.Arrives({u"Removed SmartCard reader " + Reader0.Text}));
}

TEST_F(HostTest, QueryInterfaceAnswersTheSmartcardAndIUnknownOnly) {
  THostSmartcard Card;
  IKX_Smartcard *Intf = Card.Intf();
  void *Obj = nullptr;
  EXPECT_EQ(Intf->lpVtbl->QueryInterface(Intf, &IID_IKX_Smartcard, &Obj), KX_S_OK);
  EXPECT_EQ(Obj, Intf);

  Obj = nullptr;
  ASSERT_EQ(Intf->lpVtbl->QueryInterface(Intf, &IID_KX_IUnknown, &Obj), KX_S_OK);
  ASSERT_NE(Obj, nullptr);
  // The IUnknown belongs to the same object: it leads back to the same interface.
  auto *Unknown = static_cast<IKX_Smartcard *>(Obj);
  void *Again = nullptr;
  EXPECT_EQ(Unknown->lpVtbl->QueryInterface(Unknown, &IID_IKX_Smartcard, &Again), KX_S_OK);
  EXPECT_EQ(Again, Intf);
  EXPECT_EQ(Unknown->lpVtbl->Release(Unknown), -1);

  const KX_GUID Other = {0x129E09C8, 0xD8FA, 0x4EE9, {0xA5, 0xEC, 0x50, 0x9C, 0x11, 0x98, 0xC8, 0xD2}};
  Obj = &Obj;
  EXPECT_EQ(Intf->lpVtbl->QueryInterface(Intf, &Other, &Obj), KX_E_NOINTERFACE);
  EXPECT_EQ(Obj, nullptr);
}

// An interface of the host's own that counts what the export does to it.
struct TCountingIntf {
  const IKX_SmartcardVtbl *lpVtbl;
  int AddRefs = 0;
  int Releases = 0;

  static std::int32_t KX_STDCALL AddRef(IKX_Smartcard *This) {
    return ++reinterpret_cast<TCountingIntf *>(This)->AddRefs;
  }
  static std::int32_t KX_STDCALL Release(IKX_Smartcard *This) {
    return ++reinterpret_cast<TCountingIntf *>(This)->Releases;
  }
};

TEST_F(HostTest, ExportReleasesWhatTheVariableHeld) {
  static const IKX_SmartcardVtbl CountingVtbl = {nullptr, &TCountingIntf::AddRef, &TCountingIntf::Release,
                                                 nullptr, nullptr, nullptr, nullptr};
  TCountingIntf Earlier{&CountingVtbl};
  IKX_Smartcard *Variable = reinterpret_cast<IKX_Smartcard *>(&Earlier);
  SmartcardExport()(&Variable);
  EXPECT_EQ(Earlier.Releases, 1);
  EXPECT_EQ(Earlier.AddRefs, 0);
  ASSERT_NE(Variable, reinterpret_cast<IKX_Smartcard *>(&Earlier));
  Variable->lpVtbl->Free(Variable);
}

TEST_F(HostTest, ExportOverAnEarlierObjectLeavesItRunning) {
  THostSmartcard First;
  StartWithReader(First);
  IKX_Smartcard *Variable = First.Intf();
  SmartcardExport()(&Variable);
  ASSERT_NE(Variable, nullptr);
  ASSERT_NE(Variable, First.Intf());
  World.RemoveReader(Reader0.Utf8);
  EXPECT_TRUE(Host.Arrives({u"Removed SmartCard reader " + Reader0.Text}));
  Variable->lpVtbl->Free(Variable);
}

TEST_F(HostTest, TwoObjectsAreIndependent) {
  THostRecorder Other;
  THostSmartcard First;
  THostSmartcard Second;
  StartWithReader(First);
  Second.Install(Other);
  Second.Start();
  ASSERT_TRUE(Other.Arrives({u"New reader found: " + Reader0.Text}));
  // Each object reports to its own callbacks only.
  EXPECT_EQ(std::count(Host.Lines.begin(), Host.Lines.end(), u"New reader found: " + Reader0.Text), 1);
  EXPECT_EQ(std::count(Other.Lines.begin(), Other.Lines.end(), u"New reader found: " + Reader0.Text), 1);

  First.Free();
  const std::size_t FirstCalls = Host.Calls();
  World.AddReader(Reader1.Utf8);
  ASSERT_TRUE(Other.Arrives({u"New reader found: " + Reader1.Text}));
  EXPECT_EQ(Host.Calls(), FirstCalls);
  EXPECT_THAT(Other.Faults, IsEmpty());
}

TEST_F(HostTest, FreeWithoutStartEndsTheObject) {
  {
    THostSmartcard Card;
    Card.Install(Host);
    EXPECT_GT(World.OpenContexts(), 0);
    Card.Free();
  }
  EXPECT_EQ(Host.Calls(), 0u);
  EXPECT_EQ(World.OpenContexts(), 0);
}

// A Delphi host releases its interface variable after Free (when it goes out of scope or is
// assigned again, the export's assignment included): the freed object's pointer must bear that.
TEST_F(HostTest, InterfaceOfAFreedObjectDoesNothing) {
  IKX_Smartcard *Variable = nullptr;
  SmartcardExport()(&Variable);
  ASSERT_NE(Variable, nullptr);
  IKX_Smartcard *Freed = Variable;
  Freed->lpVtbl->SetLogCallback(Freed, Host.LogCallback());
  Freed->lpVtbl->Free(Freed);

  EXPECT_EQ(Freed->lpVtbl->Release(Freed), -1);
  EXPECT_EQ(Freed->lpVtbl->AddRef(Freed), -1);
  void *Obj = &Obj;
  EXPECT_EQ(Freed->lpVtbl->QueryInterface(Freed, &IID_IKX_Smartcard, &Obj), KX_E_NOINTERFACE);
  EXPECT_EQ(Obj, nullptr);
  Freed->lpVtbl->SetLogCallback(Freed, Host.LogCallback());
  Freed->lpVtbl->SetCardIDCallback(Freed, Host.CardIDCallback());
  Freed->lpVtbl->Start(Freed);
  Freed->lpVtbl->Free(Freed);
  EXPECT_EQ(Host.Calls(), 0u);

  // The export releases the freed object's pointer still held in the variable.
  SmartcardExport()(&Variable);
  ASSERT_NE(Variable, Freed);
  Variable->lpVtbl->Free(Variable);
}

TEST_F(HostTest, CallbackWithNullCodeIsNeverCalled) {
  World.AddReader(Reader0.Utf8);
  PlaceCardA();
  THostSmartcard Card;
  IKX_Smartcard *Intf = Card.Intf();
  // A bound object does not make a callback with null code assigned.
  Intf->lpVtbl->SetLogCallback(Intf, {nullptr, &Host});
  Intf->lpVtbl->SetCardIDCallback(Intf, {nullptr, &Host});
  Card.Start();
  // The card is still connected and read, and its insertion delivered (found, inserted: two ticks).
  ASSERT_TRUE(PumpUntil([&] { return Sent(Hex("FF CA 00 00 00")); }));
  Settle();
  EXPECT_EQ(Host.Calls(), 0u);

  // Installed while running: in effect from the next message.
  Card.Install(Host);
  World.RemoveCard(Reader0.Utf8);
  ASSERT_TRUE(Host.Arrives({u"Card removed from " + Reader0.Text}));
  EXPECT_THAT(Host.CardIDs, ElementsAre(u""));
}

// What a callback raises ends the call it came from and no more: Start returns to the host, a
// tick ends and the next one runs; the texts of the call are freed (the sanitizer builds check).
// Not on Windows: a C++ exception cannot unwind from the host's module through the DLL, which has
// its own unwinder.
#if !defined(_WIN32)
TEST_F(HostTest, RaisingCallbackEndsOnlyItsOwnCall) {
  World.AddReader(Reader0.Utf8);
  THostSmartcard Card;
  Card.Install(Host);
  Host.RaiseOn = Succeeded;
  EXPECT_NO_THROW(Card.Start());
  Host.RaiseOn = u"New reader found: " + Reader0.Text;
  EXPECT_NO_THROW(Card.Start());  // the raise ended the first one before it started anything
  EXPECT_TRUE(Host.Arrives({u"New reader found: " + Reader0.Text}));
  EXPECT_TRUE(Host.Arrives({u"Card removed from " + Reader0.Text, THostRecorder::CardIDEvent(u"")}));
}
#endif

TEST_F(HostTest, SecondStartLeavesTheRunningObjectAlone) {
  THostSmartcard Card;
  const int From = StartWithReader(Card);
  Card.Start();
  EXPECT_EQ(Host.Lines.back(), Succeeded);
  World.AddReader(Reader1.Utf8);
  ASSERT_TRUE(Host.Arrives({u"New reader found: " + Reader1.Text}));
  // A later change: a second report of the first would have come before it.
  World.RemoveReader(Reader1.Utf8);
  ASSERT_TRUE(Host.Arrives({u"Removed SmartCard reader " + Reader1.Text}));
  Settle();
  // Each event once: the handlers attached again are the same.
  EXPECT_EQ(std::count(Host.Events.begin() + From, Host.Events.end(), u"New reader found: " + Reader1.Text), 1);
  EXPECT_EQ(std::count(Host.Events.begin() + From, Host.Events.end(), u"Removed SmartCard reader " + Reader1.Text), 1);
}

TEST_F(HostTest, FreeWhileRunningCallsNoCallbackAndReleasesEverything) {
  THostSmartcard Card;
  StartWithReader(Card);
  PlaceCardA();
  ASSERT_TRUE(Host.Arrives({THostRecorder::CardIDEvent(u"01 02 03 04")}));
  World.AddReader(Reader1.Utf8);  // events on their way while the object ends
  World.RemoveCard(Reader0.Utf8);
  const std::size_t Calls = Host.Calls();
  const auto Begin = std::chrono::steady_clock::now();
  Card.Free();
  const auto Took = std::chrono::steady_clock::now() - Begin;
  EXPECT_EQ(Host.Calls(), Calls);
  // The running monitor thread ends well within the bounded wait.
  EXPECT_LT(Took, std::chrono::milliseconds(fake::FAKE_PERIODS.StopWait));
  EXPECT_EQ(World.OpenContexts(), 0);
  EXPECT_EQ(World.OpenCards(), 0);
  Settle();
  EXPECT_EQ(Host.Calls(), Calls);
}

// --- the whole flow, as the host sees it ----------------------------------------------------

// Each reader is attached before the start: the first reconciliation finds it.
TEST_F(HostTest, ReaderAttachedAndDetached) {
  for (const TName &Name : {Reader0, TName{"Lesegerät 01 00", u"Lesegerät 01 00"}}) {
    SCOPED_TRACE(Name.Utf8);
    const int From = static_cast<int>(Host.Events.size());
    World.AddReader(Name.Utf8);
    THostSmartcard Card;
    Card.Install(Host);
    Card.Start();
    ASSERT_TRUE(Host.Arrives({u"New reader found: " + Name.Text}, From));
    ExpectEvent(From, {u"New reader found: " + Name.Text});
    World.RemoveReader(Name.Utf8);
    ASSERT_TRUE(Host.Arrives({u"Removed SmartCard reader " + Name.Text}, From));
    ExpectEvent(From, {u"Removed SmartCard reader " + Name.Text});
  }
}

// Each reader is attached while the object runs, so the monitor may look before the attach and
// reconcile after it, and is detached as soon as it is reported.
TEST_F(HostTest, ReaderAttachedWhileRunningAndDetached) {
  THostSmartcard Card;
  Card.Install(Host);
  Card.Start();
  for (const TName &Name : {Reader0, TName{"Lesegerät 01 00", u"Lesegerät 01 00"}}) {
    SCOPED_TRACE(Name.Utf8);
    const int From = static_cast<int>(Host.Events.size());
    World.AddReader(Name.Utf8);
    ASSERT_TRUE(Host.Arrives({u"New reader found: " + Name.Text}, From));
    World.RemoveReader(Name.Utf8);
    ASSERT_TRUE(Host.Arrives({u"Removed SmartCard reader " + Name.Text}, From));
    const int Found = ExpectEvent(From, {u"New reader found: " + Name.Text});
    EXPECT_GT(ExpectEvent(From, {u"Removed SmartCard reader " + Name.Text}), Found);
  }
}

struct TReadCase {
  const char *Name;
  const char *Answer;  // to FF CA 00 00 00
  const char16_t *ID;  // null: no identifier reported
};

class CardReadTest : public HostTest, public ::testing::WithParamInterface<TReadCase> {};

// The card is read when it is seen and reported at its tick.
TEST_P(CardReadTest, InsertedCardIsReadWhenSeenAndReportedAtItsTick) {
  const TReadCase &Case = GetParam();
  THostSmartcard Card;
  const int From = StartWithReader(Card);
  World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex(Case.Answer));
  World.ClearCalls();
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  ASSERT_TRUE(Host.Arrives({u"Card inserted in " + Reader0.Text}));

  TLines Block{u"Card inserted in " + Reader0.Text};
  if (Case.ID) Block.insert(Block.end(), {std::u16string(u"Card ID: ") + Case.ID, THostRecorder::CardIDEvent(Case.ID)});
  ExpectStateThenEvent(From, u"available", Block);
  const auto Connects = World.Calls("SCardConnect");
  ASSERT_EQ(Connects.size(), 1u);
  EXPECT_EQ(Connects[0].Arg("ShareMode"), SCARD_SHARE_SHARED);
  EXPECT_TRUE(Sent(Hex("FF CA 00 00 00")));
  EXPECT_EQ(World.Calls("SCardDisconnect").size(), 0u) << "the connection stays open";
}

INSTANTIATE_TEST_SUITE_P(Answers, CardReadTest,
                         ::testing::Values(TReadCase{"Uid", "01 02 03 04 90 00", u"01 02 03 04"},
                                           TReadCase{"DataThenError", "04 A1 6A 81", u"04 A1"},
                                           TReadCase{"StatusWordAlone", "6A 81", nullptr}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The read fails for a while (a client holds the card, the card is not settled yet), whatever
// the result: the card is read again while it lies there and identified once the faults end,
// with one "Card inserted" line for its placement.
struct TReadFault {
  const char *Name;
  const char *Function;
  TPcscResult Result;
};

void PrintTo(const TReadFault &Case, std::ostream *Out) { *Out << Case.Name; }

class ReadRetryTest : public HostTest, public ::testing::WithParamInterface<TReadFault> {};

TEST_P(ReadRetryTest, CardIsIdentifiedOnceItCanBeRead) {
  const TReadFault &Case = GetParam();
  THostSmartcard Card;
  const int From = StartWithReader(Card);
  Card.InstallRecords(Host);  // the late identifier names its reader too
  ScriptCardA();
  World.FailCalls(Case.Function, Case.Result, -1);
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  ASSERT_TRUE(Host.Arrives({u"Card inserted in " + Reader0.Text}, From));
  PumpFor(700);
  World.FailCalls(Case.Function, Case.Result, 0);
  ASSERT_TRUE(Host.Arrives({u"Card ID: " + UidA, THostRecorder::Record(u"card ID", Reader0.Text, UidA, u"3B 8F 80 01"),
                            THostRecorder::CardIDEvent(UidA)},
                           From, 3000));
  Idle();
  const TLines Since(Host.Events.begin() + From, Host.Events.end());
  EXPECT_EQ(std::count(Since.begin(), Since.end(), u"Card inserted in " + Reader0.Text), 1);
  EXPECT_EQ(std::count_if(Since.begin(), Since.end(), THostRecorder::IsCardIDEvent), 1);
  EXPECT_LT(Host.Find({u"Card inserted in " + Reader0.Text}, From), Host.Find({u"Card ID: " + UidA}, From));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadRetryTest,
    ::testing::Values(TReadFault{"ConnectSharingViolation", "SCardConnect", fake::SCARD_E_SHARING_VIOLATION},
                      TReadFault{"ConnectRemovedCard", "SCardConnect", fake::SCARD_W_REMOVED_CARD},
                      TReadFault{"ConnectNoSmartcard", "SCardConnect", fake::SCARD_E_NO_SMARTCARD},
                      TReadFault{"ConnectUnresponsiveCard", "SCardConnect", fake::SCARD_W_UNRESPONSIVE_CARD},
                      TReadFault{"ConnectTimeout", "SCardConnect", SCARD_E_TIMEOUT},
                      TReadFault{"ConnectInternalError", "SCardConnect", SCARD_F_INTERNAL_ERROR},
                      TReadFault{"TransmitRemovedCard", "SCardTransmit", fake::SCARD_W_REMOVED_CARD},
                      TReadFault{"TransmitInvalidHandle", "SCardTransmit", SCARD_E_INVALID_HANDLE},
                      TReadFault{"TransmitNotTransacted", "SCardTransmit", 0x80100016},
                      TReadFault{"TransmitCommError", "SCardTransmit", 0x80100013}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A card that can never be read is given up after some seconds of tries and ends as an unusable
// card does: the card-state lines say "bad card" and the card error follows, after its one
// "Card inserted" line. It is not tried again while it lies there; its removal is reported, and
// a card placed afterwards is read.
TEST_F(HostTest, CardThatStaysUnreadableEndsAsACardError) {
  THostSmartcard Card;
  const int From = StartWithReader(Card);
  ScriptCardA();
  World.SetConnect(Reader0.Utf8, SCARD_SHARE_SHARED, fake::SCARD_E_SHARING_VIOLATION, SCARD_PROTOCOL_T1);
  World.ClearCalls();
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  ASSERT_TRUE(Host.Arrives({u"Card error at " + Reader0.Text}, From));
  const int Inserted = ExpectEvent(From, {u"Card inserted in " + Reader0.Text});
  ExpectStateThenEvent(Inserted, u"bad card", {u"Card error at " + Reader0.Text});
  const int Tries = World.CallCount("SCardConnect");
  EXPECT_GE(Tries, 5);
  Idle();
  EXPECT_EQ(World.CallCount("SCardConnect"), Tries);
  const TLines Since(Host.Events.begin() + From, Host.Events.end());
  EXPECT_EQ(std::count(Since.begin(), Since.end(), u"Card inserted in " + Reader0.Text), 1);
  EXPECT_EQ(std::count_if(Since.begin(), Since.end(), THostRecorder::IsCardIDEvent), 0);

  World.SetConnect(Reader0.Utf8, SCARD_SHARE_SHARED, SCARD_S_SUCCESS, SCARD_PROTOCOL_T1);
  const std::size_t Removal = Host.Events.size();
  World.RemoveCard(Reader0.Utf8);
  ASSERT_TRUE(Host.Arrives({u"Card removed from " + Reader0.Text, THostRecorder::CardIDEvent(u"")}, Removal));
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  EXPECT_TRUE(Host.Arrives({u"Card ID: " + UidA, THostRecorder::CardIDEvent(UidA)}, Removal));
}

// Whether or not an identifier was reported for the card.
class CardRemovalTest : public HostTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(CardRemovalTest, RemovedCardIsPassedOnAsEmptyText) {
  THostSmartcard Card;
  StartWithReader(Card);
  World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex(GetParam()));
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  ASSERT_TRUE(Host.Arrives({u"Card inserted in " + Reader0.Text}));
  const int From = static_cast<int>(Host.Events.size());
  World.RemoveCard(Reader0.Utf8);
  const TLines Removed{u"Card removed from " + Reader0.Text, THostRecorder::CardIDEvent(u"")};
  ASSERT_TRUE(Host.Arrives(Removed, From));
  ExpectStateThenEvent(From, u"no card", Removed);
  EXPECT_EQ(std::count_if(Host.Events.begin() + From, Host.Events.end(), THostRecorder::IsCardIDEvent), 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, CardRemovalTest, ::testing::Values("01 02 03 04 90 00", "6A 81"));

TEST_F(HostTest, UnusableCardIsReportedAsAnError) {
  THostSmartcard Card;
  const int From = StartWithReader(Card);
  World.SetReaderState(Reader0.Utf8, SCARD_STATE_PRESENT | SCARD_STATE_MUTE);
  ASSERT_TRUE(Host.Arrives({u"Card error at " + Reader0.Text}));
  ExpectStateThenEvent(From, u"bad card", {u"Card error at " + Reader0.Text});
}


// --- what a host does inside a callback ----------------------------------------------------


// Free from inside a callback: on the line given, the host frees the object (a window that
// closes itself). No callback comes after Free returns, nothing is left behind, and the rest of
// the world's events reach no one (the sanitizer builds check that nothing touches freed memory).
class FreeFromCallbackTest : public HostTest, public ::testing::WithParamInterface<const char16_t *> {};

TEST_P(FreeFromCallbackTest, EndsTheObjectSafely) {
  const std::u16string Trigger = GetParam();
  World.AddReader(Reader0.Utf8);
  ScriptCardA();
  THostSmartcard Card;
  bool Freed = false;
  std::size_t CallsAtFree = 0;
  Host.OnEvent = [&](const std::u16string &Event) {
    if (Freed || Event != Trigger) return;
    Card.Free();
    Freed = true;
    CallsAtFree = Host.Calls();
  };
  Card.InstallRecords(Host);
  Card.Start();
  // Every kind of line, each step awaited while the object lives.
  const std::pair<std::function<void()>, std::u16string> Steps[] = {
      {[] {}, THostRecorder::CardIDEvent(u"")},
      {[&] { World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01")); }, THostRecorder::CardIDEvent(UidA)},
      {[&] { World.SetReaderState(Reader0.Utf8, SCARD_STATE_PRESENT | SCARD_STATE_MUTE); }, u"Card error at " + Reader0.Text},
      {[&] { World.RemoveReader(Reader0.Utf8); }, u"Removed SmartCard reader " + Reader0.Text},
  };
  for (const auto &[Act, Awaited] : Steps) {
    Act();
    if (!Freed) {
      EXPECT_TRUE(PumpUntil([&] { return Freed || Host.Find({Awaited}) >= 0; }));
    }
  }
  ASSERT_TRUE(Freed);
  // Every context released: the monitor has ended, so nothing is left to come.
  EXPECT_TRUE(PumpUntil([&] { return World.OpenContexts() == 0; }, 3000)) << World.OpenContexts();
  Settle();
  EXPECT_EQ(Host.Calls(), CallsAtFree);
  EXPECT_EQ(World.OpenCards(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FreeFromCallbackTest,
    ::testing::Values(u"SCardEstablishContext succeeded.", u"New reader found: Reader 0",
                      u"Card state changed at Reader 0", u"Card State changed in Reader 0 to no card",
                      u"Card removed from Reader 0", u"card-ID callback: ", u"Card State changed in Reader 0 to available",
                      u"Card inserted in Reader 0", u"Card ID: 01 02 03 04", u"card-ID callback: 01 02 03 04",
                      u"Card error at Reader 0", u"Removed SmartCard reader Reader 0",
                      u"record: reader found, Reader 0", u"record: card removed, Reader 0",
                      u"record: card inserted, Reader 0, ATR 3B 8F 80 01",
                      u"record: card ID, Reader 0, 01 02 03 04, ATR 3B 8F 80 01", u"record: card error, Reader 0",
                      u"record: reader removed, Reader 0"),
    [](const auto &Info) { return "Line" + std::to_string(Info.index); });

// Free from a callback in the middle of a tick that delivers many events (eight readers found at
// once): the rest of that tick reaches no one and the object goes when the tick is done.
TEST_F(HostTest, FreeInsideALongTickEndsTheObjectSafely) {
  for (int I = 0; I < 8; ++I) World.AddReader("Reader " + std::to_string(I));
  THostSmartcard Card;
  std::size_t CallsAtFree = 0;
  Host.OnEvent = [&](const std::u16string &Event) {
    if (CallsAtFree == 0 && Event == u"New reader found: Reader 1") {
      Card.Free();
      CallsAtFree = Host.Calls();
    }
  };
  Card.Install(Host);
  Card.Start();
  ASSERT_TRUE(PumpUntil([&] { return CallsAtFree != 0; }));
  // Gone for good once its contexts are released: the monitor has ended. Then the host's queue.
  EXPECT_TRUE(PumpUntil([&] { return World.OpenContexts() == 0; }, 3000)) << World.OpenContexts();
  Settle();
  EXPECT_EQ(Host.Calls(), CallsAtFree);
}

// The event callback: every event as a record naming its reader, right after its line and
// before the card-ID callback, with two readers busy at once.
TEST_F(HostTest, EventRecordsNameTheReaderRightAfterEachLine) {
  using R = THostRecorder;
  const std::u16string &R0 = Reader0.Text, &R1 = Reader1.Text;
  World.AddReader(Reader0.Utf8);
  World.AddReader(Reader1.Utf8);
  World.SetCardAnswer(Reader1.Utf8, Hex("FF CA 00 00 00"), Hex("05 06 07 08 90 00"));
  World.InsertCard(Reader1.Utf8, Hex("3B 01"));
  THostSmartcard Card;
  Card.InstallRecords(Host);
  Card.Start();
  EXPECT_TRUE(Host.Arrives({u"New reader found: " + R0, R::Record(u"reader found", R0)}));
  EXPECT_TRUE(Host.Arrives({u"New reader found: " + R1, R::Record(u"reader found", R1)}));
  EXPECT_TRUE(Host.Arrives({u"Card removed from " + R0, R::Record(u"card removed", R0), R::CardIDEvent(u"")}));
  EXPECT_TRUE(Host.Arrives({u"Card inserted in " + R1, R::Record(u"card inserted", R1, {}, u"3B 01"),
                            u"Card ID: " + UidB, R::Record(u"card ID", R1, UidB, u"3B 01"), R::CardIDEvent(UidB)}));

  const std::size_t From = Host.Events.size();
  PlaceCardA();
  EXPECT_TRUE(Host.Arrives({u"Card ID: " + UidA, R::Record(u"card ID", R0, UidA, u"3B 8F 80 01"), R::CardIDEvent(UidA)},
                           From));
  World.SetReaderState(Reader0.Utf8, SCARD_STATE_PRESENT | SCARD_STATE_MUTE);
  EXPECT_TRUE(Host.Arrives({u"Card error at " + R0, R::Record(u"card error", R0)}, From));
  // The card goes with its reader: its removal first, then the reader's.
  World.RemoveReader(Reader1.Utf8);
  EXPECT_TRUE(Host.Arrives({u"Card removed from " + R1, R::Record(u"card removed", R1), R::CardIDEvent(u"")}, From));
  EXPECT_TRUE(Host.Arrives({u"Removed SmartCard reader " + R1, R::Record(u"reader removed", R1)}, From));
  EXPECT_LT(Host.Find({u"Card removed from " + R1}, From), Host.Find({u"Removed SmartCard reader " + R1}, From));
}

TEST_F(HostTest, EventCallbackNeedsALiveObjectAndNullSwitchesItOff) {
  EXPECT_EQ(EventCallbackExport()(nullptr, &THostRecorder::OnRecord, &Host), -1);
  World.AddReader(Reader0.Utf8);
  THostSmartcard Card;
  Card.InstallRecords(Host);
  EXPECT_EQ(EventCallbackExport()(Card.Intf(), nullptr, &Host), 0);
  Card.Start();
  EXPECT_TRUE(Host.Arrives({THostRecorder::CardIDEvent(u"")}));
  EXPECT_EQ(Host.Records, 0u);
  IKX_Smartcard *Freed = Card.Intf();
  Card.Free();
  EXPECT_EQ(EventCallbackExport()(Freed, &THostRecorder::OnRecord, &Host), -1);
}

// Start and the setters from inside a callback hold up: the object carries on.
TEST_F(HostTest, StartAndSettersFromACallbackLeaveTheObjectRunning) {
  THostSmartcard Card;
  THostRecorder Other;
  Host.OnEvent = [&](const std::u16string &Event) {
    if (Event != u"Card removed from " + Reader0.Text) return;
    Card.Start();
    Card.Install(Other);
  };
  StartWithReader(Card);
  PlaceCardA();
  EXPECT_TRUE(Other.Arrives({u"Card ID: " + UidA, THostRecorder::CardIDEvent(UidA)}));
}

// A modal dialog in the card-ID callback: a nested message loop, while a card arrives on a second
// reader (it ends once that card has been read) and the first card is taken away. It delays what
// comes behind it and loses nothing.
TEST_F(HostTest, NestedLoopInACallbackLosesNoEvent) {
  AddReader1ForCardB();
  THostSmartcard Card;
  StartWithReader(Card);
  ScriptCardA();
  ASSERT_TRUE(Host.Arrives({u"Card removed from " + Reader1.Text}));
  Host.OnEvent = [&](const std::u16string &Event) {
    if (Event != THostRecorder::CardIDEvent(UidA)) return;
    World.InsertCard(Reader1.Utf8, Hex("3B 8F 80 02"));
    World.RemoveCard(Reader0.Utf8);
    EXPECT_TRUE(PumpUntil([&] { return World.CallCount("SCardTransmit") >= 2; }));
  };
  const int From = static_cast<int>(Host.Events.size());
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  ASSERT_TRUE(Host.Arrives({u"Card ID: " + UidB, THostRecorder::CardIDEvent(UidB)}, From));
  ASSERT_TRUE(Host.Arrives({u"Card removed from " + Reader0.Text, THostRecorder::CardIDEvent(u"")}, From));
  Settle();
  const TLines Since(Host.Events.begin() + From, Host.Events.end());
  EXPECT_EQ(std::count(Since.begin(), Since.end(), u"Card inserted in " + Reader1.Text), 1);
  EXPECT_EQ(std::count(Since.begin(), Since.end(), u"Card removed from " + Reader0.Text), 1);
  EXPECT_EQ(std::count_if(Since.begin(), Since.end(), THostRecorder::IsCardIDEvent), 3);
}

// The host thread busy (a look-up in a callback, or anywhere) while the card is swapped: no poll
// runs while it does not dispatch, so swapping without dispatching is that second of work. The
// reader's count of insertions and removals tells the swap: the removal, then the new card.
struct TSwapCase {
  const char *Name;
  bool InsideCallback;  // else after a poll saw the first card in use
  bool SameCard;        // the same card tapped again
};

void PrintTo(const TSwapCase &Case, std::ostream *Out) { *Out << Case.Name; }

class BusyHostSwapTest : public HostTest, public ::testing::WithParamInterface<TSwapCase> {};

TEST_P(BusyHostSwapTest, ReportsTheRemovalThenTheNewCard) {
  const TSwapCase &Case = GetParam();
  THostSmartcard Card;
  StartWithReader(Card);
  ScriptCardA();
  const std::u16string Uid = Case.SameCard ? UidA : UidB;
  // The new card answers from the moment it lies there: the library reads it on a thread of its
  // own as soon as it sees it.
  const auto Swap = [&] {
    World.RemoveCard(Reader0.Utf8);
    if (!Case.SameCard) World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex("05 06 07 08 90 00"));
    World.InsertCard(Reader0.Utf8, Hex(Case.SameCard ? "3B 8F 80 01" : "3B 8F 80 02"));
  };
  bool Swapped = false;
  if (Case.InsideCallback) {
    Host.OnEvent = [&](const std::u16string &Event) {
      if (Swapped || Event != THostRecorder::CardIDEvent(UidA)) return;
      Swap();
      Swapped = true;
    };
  }
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  ASSERT_TRUE(Host.Arrives({THostRecorder::CardIDEvent(UidA)}));
  if (!Case.InsideCallback) {
    Settle();  // the wait that saw the connection in use has been handed over
    Swap();
  }
  const int From = Host.Find({THostRecorder::CardIDEvent(UidA)}) + 1;
  ASSERT_TRUE(Host.Arrives({u"Card inserted in " + Reader0.Text, u"Card ID: " + Uid, THostRecorder::CardIDEvent(Uid)},
                           From));
  ExpectStateThenEvent(From, u"no card", {u"Card removed from " + Reader0.Text, THostRecorder::CardIDEvent(u"")});
  ExpectStateThenEvent(From, u"available", {u"Card inserted in " + Reader0.Text});
  EXPECT_LT(Host.Find({u"Card removed from " + Reader0.Text}, From), Host.Find({u"Card inserted in " + Reader0.Text}, From));
}

INSTANTIATE_TEST_SUITE_P(Cases, BusyHostSwapTest,
                         ::testing::Values(TSwapCase{"AfterAPollSawItInUse", false, false},
                                           TSwapCase{"InsideTheFirstCardsCallback", true, false},
                                           TSwapCase{"SameCardTappedAgain", true, true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The card lines and identifiers of Events from From: what a host that follows cards sees.
TLines CardEvents(const TLines &Events, std::size_t From) {
  TLines Cards;
  for (std::size_t I = From; I < Events.size(); ++I) {
    const std::u16string &Event = Events[I];
    if (THostRecorder::IsCardIDEvent(Event) || Event.rfind(u"Card inserted in ", 0) == 0 ||
        Event.rfind(u"Card removed from ", 0) == 0 || Event.rfind(u"Card ID: ", 0) == 0)
      Cards.push_back(Event);
  }
  return Cards;
}

// Card A swapped for card B while A's insertion still waits for its tick, the swap made Ms after
// A was seen: both cards, each with its identifier, and the removal between, in that order.
class QueuedSwapTest : public HostTest, public ::testing::WithParamInterface<int> {};

TEST_P(QueuedSwapTest, ReportsBothCardsAndTheRemovalBetween) {
  THostSmartcard Card;
  const int From = StartWithReader(Card);
  PlaceCardA();
  ASSERT_TRUE(Host.Arrives({u"Card State changed in " + Reader0.Text + u" to available"}, From));
  PumpFor(GetParam());
  World.RemoveCard(Reader0.Utf8);
  World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex("05 06 07 08 90 00"));
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 02"));
  ASSERT_TRUE(Host.Arrives({THostRecorder::CardIDEvent(UidB)}, From));
  Idle();
  EXPECT_THAT(CardEvents(Host.Events, From),
              ElementsAre(u"Card inserted in " + Reader0.Text, u"Card ID: " + UidA, THostRecorder::CardIDEvent(UidA),
                          u"Card removed from " + Reader0.Text, THostRecorder::CardIDEvent(u""),
                          u"Card inserted in " + Reader0.Text, u"Card ID: " + UidB, THostRecorder::CardIDEvent(UidB)));
}

INSTANTIATE_TEST_SUITE_P(LyingMs, QueuedSwapTest, ::testing::Values(0, 20, 40, 60, 80));

// pcsc-lite shows a card placed a moment before it counts its insertion, so a look may find the
// card with the count one short and the next look the same card with its count. That is one
// placement, not a swap: each card once, each removal once. Swap: the card shown uncounted
// replaces one identified before (the removal counted already), with no look between.
class UncountedCardTest : public HostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UncountedCardTest, IsOnePlacement) {
  const bool Swap = GetParam();
  const std::u16string UidC = u"0A 0B 0C 0D";
  constexpr TPcscDword CountOneShort = 0xFFFF0000;  // the fake adds the reader's count to the upper word
  AddReader1ForCardB();
  THostSmartcard Card;
  StartWithReader(Card);
  ASSERT_TRUE(Host.Arrives({u"Card removed from " + Reader1.Text}));
  const std::size_t From = Host.Events.size();
  const char *Atr = "3B 8F 80 01";
  TLines Expected;
  if (Swap) {
    PlaceCardA();
    ASSERT_TRUE(Host.Arrives({THostRecorder::CardIDEvent(UidA)}, From));
    Settle();
  }
  World.Freeze();  // the next look finds the card shown uncounted, and nothing between
  if (Swap) {
    World.RemoveCard(Reader0.Utf8);
    World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex("0A 0B 0C 0D 90 00"));
    Atr = "3B 8F 80 03";
    Expected = {u"Card inserted in " + Reader0.Text,   u"Card ID: " + UidA,        THostRecorder::CardIDEvent(UidA),
                u"Card removed from " + Reader0.Text, THostRecorder::CardIDEvent(u"")};
  } else {
    ScriptCardA();
  }
  World.SetReaderState(Reader0.Utf8, SCARD_STATE_PRESENT | CountOneShort, Hex(Atr));
  World.Thaw();
  const std::u16string Uid = Swap ? UidC : UidA;
  ASSERT_TRUE(Host.Arrives({THostRecorder::CardIDEvent(Uid)}, From));
  Settle();
  World.SetReaderState(Reader0.Utf8, SCARD_STATE_PRESENT, Hex(Atr));  // counted now
  // A look that sees card B sees the count too.
  World.InsertCard(Reader1.Utf8, Hex("3B 01"));
  ASSERT_TRUE(Host.Arrives({THostRecorder::CardIDEvent(UidB)}, From));
  World.RemoveCard(Reader0.Utf8);
  ASSERT_TRUE(Host.Arrives({u"Card removed from " + Reader0.Text}, Host.Find({THostRecorder::CardIDEvent(UidB)}, From)));
  Settle();
  Expected.insert(Expected.end(), {u"Card inserted in " + Reader0.Text, u"Card ID: " + Uid, THostRecorder::CardIDEvent(Uid),
                                   u"Card inserted in " + Reader1.Text, u"Card ID: " + UidB, THostRecorder::CardIDEvent(UidB),
                                   u"Card removed from " + Reader0.Text, THostRecorder::CardIDEvent(u"")});
  EXPECT_THAT(CardEvents(Host.Events, From), ::testing::ElementsAreArray(Expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, UncountedCardTest, ::testing::Values(false, true),
                         [](const auto &Info) { return Info.param ? "SwappedIn" : "Placed"; });

// A card another client uses in shared mode (here a second object) is identified all the same.
TEST_F(HostTest, CardSharedWithAnotherClientIsIdentified) {
  THostSmartcard First;
  StartWithReader(First);
  PlaceCardA();
  ASSERT_TRUE(Host.Arrives({THostRecorder::CardIDEvent(UidA)}));

  THostRecorder Other;
  THostSmartcard Second;
  Second.Install(Other);
  Second.Start();
  EXPECT_TRUE(Other.Arrives({u"Card state changed at " + Reader0.Text, u"Card State changed in " + Reader0.Text + u" to shared"}));
  EXPECT_TRUE(Other.Arrives({u"Card inserted in " + Reader0.Text, u"Card ID: " + UidA, THostRecorder::CardIDEvent(UidA)}));
  EXPECT_THAT(Other.Faults, IsEmpty());
}

// --- a resource manager that fails ----------------------------------------------------------

// One function failing for a while with one result, then healthy again. Blip: the service goes
// away and comes back first, so that every context is made anew (after a blip the monitor makes
// its context first, then the manager, then each reader: Skip picks whose fails).
struct TFaultCase {
  const char *Name;
  const char *Function;  // a name of the fake's call log, with its kind for SCardListReaders
  TPcscResult Result;
  int Count;
  int Skip = 0;
  bool Blip = false;
};

void PrintTo(const TFaultCase &Case, std::ostream *Out) { *Out << Case.Name; }

class FaultRecoveryTest : public HostTest, public ::testing::WithParamInterface<TFaultCase> {
 protected:
  // Whether the scripted failures have all been given.
  bool FailuresGiven() const {
    const TFaultCase &Case = GetParam();
    const std::string Function = std::string(Case.Function).substr(0, std::string(Case.Function).find(':'));
    const auto Calls = World.Calls(Function);
    return std::count_if(Calls.begin(), Calls.end(), [&](const fake::FakeCall &Call) { return Call.Result == Case.Result; }) >=
           Case.Count;
  }

  // The card on Reader0 taken away and another placed: its removal, then the new card identified
  // (a UID of its own tells it from any card identified before).
  void ExpectNewCardIdentified() {
    const std::size_t Removal = Host.Events.size();
    World.RemoveCard(Reader0.Utf8);
    ASSERT_TRUE(Host.Arrives({u"Card removed from " + Reader0.Text, THostRecorder::CardIDEvent(u"")}, Removal));
    World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex("05 06 07 08 90 00"));
    const std::size_t Insert = Host.Events.size();
    World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 02"));
    EXPECT_TRUE(Host.Arrives({u"Card ID: " + UidB, THostRecorder::CardIDEvent(UidB)}, Insert));
  }
};

// Monitoring is never lost for good: the card placed during the faults is seen once they end,
// one placed afterwards is identified, and no context or card handle is left behind.
TEST_P(FaultRecoveryTest, CardPlacedAfterwardsIsIdentified) {
  const TFaultCase &Case = GetParam();
  THostSmartcard Card;
  const int From = StartWithReader(Card);
  ScriptCardA();
  const int Open = World.OpenContexts();
  if (Case.Blip) World.StopResourceManager();
  World.FailCalls(Case.Function, Case.Result, Case.Count, Case.Skip);
  if (Case.Blip) World.StartResourceManager();
  // A card and a reader: changes for the library to look at, whichever way it waits.
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  World.AddReader(Reader1.Utf8);
  ASSERT_TRUE(PumpUntil([&] { return FailuresGiven(); })) << World.LogText();
  ASSERT_TRUE(Host.Arrives({u"Card inserted in " + Reader0.Text}, From));
  ExpectNewCardIdentified();
  ASSERT_TRUE(Host.Arrives({u"New reader found: " + Reader1.Text}, From));
  EXPECT_TRUE(PumpUntil([&] { return World.OpenContexts() == Open + 1 && World.LiveContexts() == Open + 1; }))
      << World.OpenContexts() << " open, " << World.LiveContexts() << " live, " << Open << " before Reader 1";
  EXPECT_EQ(World.OpenCards(), 1);  // the identified card's connection
}

INSTANTIATE_TEST_SUITE_P(
    Results, FaultRecoveryTest,
    ::testing::Values(
        // The reader list: the service lost, the list's size changed between the calls, a
        // transient fault, a cancellation no stop asked for. Two failures: the calls of one
        // listing with its retry (Windows lists only when the set of readers changes).
        TFaultCase{"ListNoService", "SCardListReaders", SCARD_E_NO_SERVICE, 2},
        TFaultCase{"ListServiceStopped", "SCardListReaders", SCARD_E_SERVICE_STOPPED, 2},
        TFaultCase{"ListInvalidHandle", "SCardListReaders", SCARD_E_INVALID_HANDLE, 2},
        TFaultCase{"ListBrokenPipe", "SCardListReaders", ERROR_BROKEN_PIPE, 2},
        TFaultCase{"ListFillBufferTooSmall", "SCardListReaders:fill", SCARD_E_INSUFFICIENT_BUFFER, 2},
        TFaultCase{"ListNoReaders", "SCardListReaders", SCARD_E_NO_READERS_AVAILABLE, 2},
        TFaultCase{"ListCancelled", "SCardListReaders", SCARD_E_CANCELLED, 2},
        TFaultCase{"ListNoMemory", "SCardListReaders", SCARD_E_NO_MEMORY, 2},
        // The status queries of the monitor and the readers.
        TFaultCase{"StatusTimeout", "SCardGetStatusChange", SCARD_E_TIMEOUT, 5},
        TFaultCase{"StatusCancelled", "SCardGetStatusChange", SCARD_E_CANCELLED, 5},
        TFaultCase{"StatusNoService", "SCardGetStatusChange", SCARD_E_NO_SERVICE, 3},
        TFaultCase{"StatusInvalidHandle", "SCardGetStatusChange", ERROR_INVALID_HANDLE, 3},
        TFaultCase{"StatusUnknownReader", "SCardGetStatusChange", SCARD_E_UNKNOWN_READER, 3},
        TFaultCase{"StatusInternalError", "SCardGetStatusChange", SCARD_F_INTERNAL_ERROR, 3},
        // The contexts made anew after a blip, and refused for a while.
        TFaultCase{"MonitorContextNoService", "SCardEstablishContext", SCARD_E_NO_SERVICE, 3, 0, true},
        TFaultCase{"ManagerContextNoMemory", "SCardEstablishContext", SCARD_E_NO_MEMORY, 4, 1, true},
        TFaultCase{"ReaderContextNoMemory", "SCardEstablishContext", SCARD_E_NO_MEMORY, 4, 2, true},
        TFaultCase{"ReaderContextInternalError", "SCardEstablishContext", SCARD_F_INTERNAL_ERROR, 6, 2, true},
        // Reading the card: it is identified at a later try, and so is the next one.
        TFaultCase{"ConnectSharingViolation", "SCardConnect", fake::SCARD_E_SHARING_VIOLATION, 1},
        TFaultCase{"ConnectRemovedCard", "SCardConnect", fake::SCARD_W_REMOVED_CARD, 1},
        TFaultCase{"ConnectNoService", "SCardConnect", SCARD_E_NO_SERVICE, 1},
        TFaultCase{"TransmitRemovedCard", "SCardTransmit", fake::SCARD_W_REMOVED_CARD, 1},
        TFaultCase{"TransmitInvalidHandle", "SCardTransmit", SCARD_E_INVALID_HANDLE, 1},
        TFaultCase{"TransmitTimeout", "SCardTransmit", SCARD_E_TIMEOUT, 1}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A reader found while the resource manager refuses it a context (pcscd beyond its limit of
// contexts): it is reported, and its card is identified once a context is granted.
TEST_F(HostTest, ReaderRefusedAContextAtDiscoveryIsWatchedOnceItGetsOne) {
  THostSmartcard Card;
  Card.Install(Host);
  Card.Start();
  ASSERT_TRUE(PumpUntil([&] { return World.CallCount("SCardListReaders") > 0; }));
  World.SetEstablishResult(SCARD_SCOPE_SYSTEM, SCARD_E_NO_MEMORY);
  World.SetEstablishResult(SCARD_SCOPE_USER, SCARD_E_NO_MEMORY);
  World.AddReader(Reader0.Utf8);
  PlaceCardA();
  ASSERT_TRUE(Host.Arrives({u"New reader found: " + Reader0.Text}));
  const auto Refused = [&] {
    const auto Calls = World.Calls("SCardEstablishContext");
    return std::count_if(Calls.begin(), Calls.end(), [](const auto &Call) { return Call.Result == SCARD_E_NO_MEMORY; });
  };
  ASSERT_TRUE(PumpUntil([&] { return Refused() >= 6; }));  // at discovery and after it
  EXPECT_THAT(Host.CardIDs, IsEmpty());
  // Said once, with the result, however often it is tried.
  const std::u16string RefusedLine =
      u"Establishing the context for reader " + Reader0.Text + u" failed: SCARD_E_NO_MEMORY, retrying";
  EXPECT_EQ(std::count(Host.Lines.begin(), Host.Lines.end(), RefusedLine), 1) << ::testing::PrintToString(Host.Lines);
  World.SetEstablishResult(SCARD_SCOPE_SYSTEM, SCARD_S_SUCCESS);
  World.SetEstablishResult(SCARD_SCOPE_USER, SCARD_S_SUCCESS);
  EXPECT_TRUE(Host.Arrives({u"Card inserted in " + Reader0.Text, u"Card ID: " + UidA, THostRecorder::CardIDEvent(UidA)}));
  const std::u16string GrantedLine = u"Established the context for reader " + Reader0.Text;
  EXPECT_EQ(std::count(Host.Lines.begin(), Host.Lines.end(), GrantedLine), 1);
  EXPECT_LT(Host.Find({RefusedLine}), Host.Find({GrantedLine}));
}

// A card on another reader, identified while the first still has no context, leaves the first
// waiting for one: its card is identified once a context is granted.
TEST_F(HostTest, ReaderWithoutContextIsStillRetriedAfterAnotherReadersCard) {
  THostSmartcard Card;
  World.AddReader(Reader1.Utf8);
  Card.Install(Host);
  Card.Start();
  ASSERT_TRUE(Host.Arrives({u"Card removed from " + Reader1.Text}));
  World.SetEstablishResult(SCARD_SCOPE_SYSTEM, SCARD_E_NO_MEMORY);
  World.SetEstablishResult(SCARD_SCOPE_USER, SCARD_E_NO_MEMORY);
  World.AddReader(Reader0.Utf8);
  PlaceCardA();
  ASSERT_TRUE(Host.Arrives({u"New reader found: " + Reader0.Text}));
  World.SetCardAnswer(Reader1.Utf8, Hex("FF CA 00 00 00"), Hex("05 06 07 08 90 00"));
  World.InsertCard(Reader1.Utf8, Hex("3B 8F 80 02"));
  ASSERT_TRUE(Host.Arrives({THostRecorder::CardIDEvent(UidB)}));
  EXPECT_EQ(std::count(Host.CardIDs.begin(), Host.CardIDs.end(), UidA), 0) << "a card read without a context";
  World.SetEstablishResult(SCARD_SCOPE_SYSTEM, SCARD_S_SUCCESS);
  World.SetEstablishResult(SCARD_SCOPE_USER, SCARD_S_SUCCESS);
  EXPECT_TRUE(Host.Arrives({u"Card inserted in " + Reader0.Text, u"Card ID: " + UidA, THostRecorder::CardIDEvent(UidA)}));
}

// The service lost at every wait for half a retry period right after the start (50 ms with the
// shipped periods): the reader is reported gone
// and found again a retry period later, not once per failed wait, and the card lying there is
// identified soon after.
TEST_F(HostTest, ContextLostAtEveryWaitIsRetriedAfterAPeriod) {
  World.AddReader(Reader0.Utf8);
  PlaceCardA();
  THostSmartcard Card;
  Card.Install(Host);
  World.FailCalls("SCardGetStatusChange", SCARD_E_NO_SERVICE, -1);
  Card.Start();
  PumpFor(fake::FAKE_PERIODS.Retry / 2);
  World.FailCalls("SCardGetStatusChange", SCARD_E_NO_SERVICE, 0);
  EXPECT_TRUE(Host.Arrives({u"Card ID: " + UidA, THostRecorder::CardIDEvent(UidA)}, 0, 3000));
  Idle();
  EXPECT_LE(std::count(Host.Lines.begin(), Host.Lines.end(), u"New reader found: " + Reader0.Text), 2)
      << ::testing::PrintToString(Host.Lines);
}

// A resource manager that takes calls and answers none at the start (pcscd stopped): neither the
// export nor Start waits for it beyond their bound, Start says the context failed, and the
// object starts as any once the resource manager answers again. Free does not wait for it
// either, and the context granted after a Free is released unused.
TEST_F(HostTest, FrozenResourceManagerAtTheStartHoldsNeitherTheExportNorStart) {
  World.AddReader(Reader0.Utf8);
  for (const bool FreeWhileFrozen : {false, true}) {
    SCOPED_TRACE(FreeWhileFrozen);
    Host.Lines.clear();
    World.Freeze();
    const auto Begin = std::chrono::steady_clock::now();
    THostSmartcard Card;
    Card.Install(Host);
    Card.Start();
    const auto Took = std::chrono::steady_clock::now() - Begin;
    std::printf("export and Start with a frozen resource manager: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Took).count()));
    // The export's bound on its wait, with room for a loaded machine (Wine has taken 1.9 s).
    EXPECT_LT(Took, std::chrono::milliseconds(fake::FAKE_PERIODS.ContextWait + 2000));
    EXPECT_THAT(Host.Lines, ElementsAre(Failed));
    if (FreeWhileFrozen) {
      const auto FreeBegin = std::chrono::steady_clock::now();
      Card.Free();
      EXPECT_LT(std::chrono::steady_clock::now() - FreeBegin, std::chrono::milliseconds(500));
    }
    const int Released = World.CallCount("SCardReleaseContext");
    World.Thaw();
    if (FreeWhileFrozen) {
      // Idle for good once the context granted after the thaw is released; then the host's queue.
      EXPECT_TRUE(PumpUntil([&] { return World.CallCount("SCardReleaseContext") > Released && World.OpenContexts() == 0; }))
          << World.OpenContexts();
      // Every request the freeze held (the export's and the monitor's) comes through after the thaw
      // and releases its context: wait until no context call has come for a while, so that no
      // thread of the library is still inside the fake when the test unloads it.
      const auto ContextCalls = [&] {
        return World.CallCount("SCardEstablishContext") + World.CallCount("SCardReleaseContext");
      };
      for (int Round = 0, Seen = -1; Round < 50 && (Seen != ContextCalls() || World.OpenContexts() != 0); ++Round) {
        Seen = ContextCalls();
        PumpFor(200);
      }
      EXPECT_EQ(World.OpenContexts(), 0);
      Settle();
      EXPECT_THAT(Host.Lines, ElementsAre(Failed));
    } else {
      // The service answers at last: the object that waited for it starts as any.
      EXPECT_TRUE(Host.Arrives({u"New reader found: " + Reader0.Text}));
      EXPECT_THAT(std::vector<std::u16string>(Host.Lines.begin(), Host.Lines.begin() + 2), ElementsAre(Failed, Succeeded));
    }
  }
}

// Ten short blips of the service with a card on the reader: each reports the card's removal once
// and identifies it once when the reader is back.
TEST_F(HostTest, ServiceBlipsWithACardGiveOneRemovalAndOneIdEach) {
  THostSmartcard Card;
  StartWithReader(Card);
  PlaceCardA();
  ASSERT_TRUE(Host.Arrives({THostRecorder::CardIDEvent(UidA)}));
  std::vector<std::size_t> Rounds{Host.Events.size()};
  for (int Blip = 0; Blip < 10; ++Blip) {
    SCOPED_TRACE(Blip);
    World.StopResourceManager();
    World.StartResourceManager();
    const std::size_t From = Rounds.back();
    ASSERT_TRUE(Host.Arrives({u"Card ID: " + UidA, THostRecorder::CardIDEvent(UidA)}, From));
    // The card's removal comes before its reader's (the new reader's first look may come between).
    const int CardRemoved = Host.Find({u"Card removed from " + Reader0.Text, THostRecorder::CardIDEvent(u"")}, From);
    EXPECT_GE(CardRemoved, 0);
    EXPECT_GT(Host.Find({u"Removed SmartCard reader " + Reader0.Text}, From), CardRemoved);
    Rounds.push_back(Host.Events.size());
  }
  for (std::size_t Round = 0; Round + 1 < Rounds.size(); ++Round) {
    const TLines Events(Host.Events.begin() + Rounds[Round], Host.Events.begin() + Rounds[Round + 1]);
    EXPECT_EQ(std::count(Events.begin(), Events.end(), THostRecorder::CardIDEvent(u"")), 1) << Round;
    EXPECT_EQ(std::count(Events.begin(), Events.end(), THostRecorder::CardIDEvent(UidA)), 1) << Round;
    EXPECT_EQ(std::count(Events.begin(), Events.end(), u"New reader found: " + Reader0.Text), 1) << Round;
  }
}

// Whether each reader's found and removed lines alternate, beginning with its found line, and no
// card is reported inserted twice without a removal between. (A removal may come twice: a
// reader found empty reports its card removed.)
::testing::AssertionResult EachReaderInOrder(const TLines &Lines, const std::vector<std::u16string> &Readers) {
  for (const std::u16string &Reader : Readers) {
    std::u16string LastReaderLine = u"Removed SmartCard reader " + Reader;
    bool CardPresent = false;
    for (const std::u16string &Line : Lines) {
      if (Line == u"New reader found: " + Reader || Line == u"Removed SmartCard reader " + Reader) {
        if (Line == LastReaderLine) return ::testing::AssertionFailure() << "out of order: " << ::testing::PrintToString(Line);
        LastReaderLine = Line;
      } else if (Line == u"Card inserted in " + Reader) {
        if (CardPresent) return ::testing::AssertionFailure() << "inserted twice: " << ::testing::PrintToString(Reader);
        CardPresent = true;
      } else if (Line == u"Card removed from " + Reader) {
        CardPresent = false;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// A burst of reader or service events leaves no backlog: a card placed after it is identified
// within 2 s (at one event per tick that took over a minute), and every reader's lines still
// come in their order.
struct TBurstCase {
  const char *Name;
  std::function<void(FakeWorld &World)> Burst;
};

void PrintTo(const TBurstCase &Case, std::ostream *Out) { *Out << Case.Name; }

class BurstTest : public HostTest, public ::testing::WithParamInterface<TBurstCase> {};

TEST_P(BurstTest, CardPlacedAfterItIsIdentifiedWithinTwoSeconds) {
  AddReader1ForCardB();
  THostSmartcard Card;
  StartWithReader(Card);
  PlaceCardA();
  ASSERT_TRUE(Host.Arrives({THostRecorder::CardIDEvent(UidA)}));
  GetParam().Burst(World);
  const std::size_t From = Host.Events.size();
  const auto Placed = std::chrono::steady_clock::now();
  World.InsertCard(Reader1.Utf8, Hex("3B 8F 80 02"));
  ASSERT_TRUE(Host.Arrives({u"Card ID: " + UidB, THostRecorder::CardIDEvent(UidB)}, From, 2000));
  const auto Latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Placed);
  RecordProperty("CardIdentifiedMs", static_cast<int>(Latency.count()));
  Idle();  // the rest of the burst delivered
  EXPECT_TRUE(EachReaderInOrder(Host.Lines, {Reader0.Text, Reader1.Text, u"Reader 2"}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BurstTest,
    ::testing::Values(TBurstCase{"ReaderAttachedAndDetached30Times",
                                 [](FakeWorld &World) {
                                   for (int Cycle = 0; Cycle < 30; ++Cycle) {
                                     World.AddReader("Reader 2");
                                     PumpFor(20);
                                     World.RemoveReader("Reader 2");
                                     PumpFor(20);
                                   }
                                 }},
                      TBurstCase{"ServiceRestarted10Times",
                                 [](FakeWorld &World) {
                                   for (int Restart = 0; Restart < 10; ++Restart) {
                                     World.StopResourceManager();
                                     PumpFor(20);
                                     World.StartResourceManager();
                                     PumpFor(40);
                                   }
                                 }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A reader-list size of 2 GiB, given for a while, is a failed listing: nothing is allocated
// for it, and monitoring goes on once the sizes are sound again.
TEST_F(HostTest, AbsurdReaderListSizeIsAFailedListing) {
  THostSmartcard Card;
  StartWithReader(Card);
  ScriptCardA();
  World.SetListReadersLengths(INT32_MAX, 0);
  // The list outgrows the kept buffer, so its size is asked: 2 GiB, which no reader list is.
  World.FailCalls("SCardListReaders:fill", SCARD_E_INSUFFICIENT_BUFFER, 2);
  World.AddReader(Reader1.Utf8);  // a change, so that the list is asked for
  const auto SizeQueries = [&] {
    const auto Calls = World.Calls("SCardListReaders");
    return std::count_if(Calls.begin(), Calls.end(), [](const auto &Call) { return Call.Arg("pReaders") == 0; });
  };
  ASSERT_TRUE(PumpUntil([&] { return SizeQueries() >= 1; }));
  World.SetListReadersLengths(0, 0);
  ASSERT_TRUE(Host.Arrives({u"New reader found: " + Reader1.Text}));
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  EXPECT_TRUE(Host.Arrives({u"Card ID: " + UidA, THostRecorder::CardIDEvent(UidA)}));
  EXPECT_FALSE(std::any_of(Host.Lines.begin(), Host.Lines.end(),
                           [](const std::u16string &Line) { return Line.rfind(u"Reader monitoring error", 0) == 0; }))
      << ::testing::PrintToString(Host.Lines);
}

#if !defined(_WIN32)
// pcsc-lite gives reader names as the driver's bytes, Latin-1 among them: the host reads U+FFFD
// for what is no UTF-8, and the card is identified all the same.
TEST_F(HostTest, ReaderNamedInLatin1HasItsCardIdentified) {
  const std::string Name = "Lecteur \xe9tendu";
  const std::u16string Text = u"Lecteur \uFFFDtendu";
  World.AddReader(Name);
  World.SetCardAnswer(Name, Hex("FF CA 00 00 00"), Hex("01 02 03 04 90 00"));
  THostSmartcard Card;
  Card.Install(Host);
  Card.Start();
  ASSERT_TRUE(Host.Arrives({u"New reader found: " + Text}));
  World.InsertCard(Name, Hex("3B 8F 80 01"));
  EXPECT_TRUE(Host.Arrives({u"Card inserted in " + Text, u"Card ID: " + UidA, THostRecorder::CardIDEvent(UidA)}));
}
#endif

}  // namespace
}  // namespace kx::test
