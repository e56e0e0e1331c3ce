// The shipped library as a host uses it: the export, the seven slots and the two callbacks,
// against the fake resource manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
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

TEST_F(HostTest, RefusedContextLogsTheFailureAndNothingAfterIt) {
  World.SetEstablishResult(SCARD_SCOPE_SYSTEM, SCARD_E_NO_SERVICE);
  World.SetEstablishResult(SCARD_SCOPE_USER, SCARD_E_NO_SERVICE);
  THostSmartcard Card;
  World.SetEstablishResult(SCARD_SCOPE_SYSTEM, SCARD_S_SUCCESS);
  World.SetEstablishResult(SCARD_SCOPE_USER, SCARD_S_SUCCESS);
  World.AddReader(Reader0.Utf8);
  Card.Install(Host);
  Card.Start();
  Pump(500);
  EXPECT_THAT(Host.Lines, ElementsAre(Failed));
  // An idle object only repeats the failure.
  Card.Start();
  Pump(200);
  EXPECT_THAT(Host.Lines, ElementsAre(Failed, Failed));
  EXPECT_THAT(Host.CardIDs, IsEmpty());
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
  World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex("01 02 03 04 90 00"));
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  THostSmartcard Card;
  IKX_Smartcard *Intf = Card.Intf();
  // A bound object does not make a callback with null code assigned.
  Intf->lpVtbl->SetLogCallback(Intf, {nullptr, &Host});
  Intf->lpVtbl->SetCardIDCallback(Intf, {nullptr, &Host});
  Card.Start();
  // The card is still connected and read, and its insertion delivered (found, inserted: two ticks).
  ASSERT_TRUE(PumpUntil([&] { return Sent(Hex("FF CA 00 00 00")); }));
  Pump(500);
  EXPECT_EQ(Host.Calls(), 0u);

  // Installed while running: in effect from the next message.
  Card.Install(Host);
  World.RemoveCard(Reader0.Utf8);
  ASSERT_TRUE(Host.Arrives({u"Card removed from " + Reader0.Text}));
  EXPECT_THAT(Host.CardIDs, ElementsAre(u""));
}

// What a callback raises ends the call it came from and no more: Start returns to the host, a
// tick ends and the next one runs; the texts of the call are freed (the sanitizer builds check).
TEST_F(HostTest, RaisingCallbackEndsOnlyItsOwnCall) {
#if defined(_WIN32)
  GTEST_SKIP() << "a C++ exception cannot unwind from the host's module through the DLL, which has its own unwinder";
#endif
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

TEST_F(HostTest, SecondStartLeavesTheRunningObjectAlone) {
  THostSmartcard Card;
  const int From = StartWithReader(Card);
  Card.Start();
  EXPECT_EQ(Host.Lines.back(), Succeeded);
  World.AddReader(Reader1.Utf8);
  ASSERT_TRUE(Host.Arrives({u"New reader found: " + Reader1.Text}));
  Pump(300);
  // Each event once: the handlers attached again are the same.
  EXPECT_EQ(std::count(Host.Events.begin() + From, Host.Events.end(), u"New reader found: " + Reader1.Text), 1);
}

TEST_F(HostTest, FreeWhileRunningCallsNoCallbackAndReleasesEverything) {
  THostSmartcard Card;
  StartWithReader(Card);
  World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex("01 02 03 04 90 00"));
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  ASSERT_TRUE(Host.Arrives({THostRecorder::CardIDEvent(u"01 02 03 04")}));
  World.AddReader(Reader1.Utf8);  // events on their way while the object ends
  World.RemoveCard(Reader0.Utf8);
  const std::size_t Calls = Host.Calls();
  const auto Begin = std::chrono::steady_clock::now();
  Card.Free();
  const auto Took = std::chrono::steady_clock::now() - Begin;
  EXPECT_EQ(Host.Calls(), Calls);
  // The running monitor thread ends well within the bounded wait.
  EXPECT_LT(Took, std::chrono::milliseconds(1000));
  EXPECT_EQ(World.OpenContexts(), 0);
  EXPECT_EQ(World.OpenCards(), 0);
  Pump(300);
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
  const char *Answer;         // to FF CA 00 00 00
  TPcscResult ConnectResult;  // of the shared connection
  const char16_t *ID;         // null: no identifier reported
};

class CardReadTest : public HostTest, public ::testing::WithParamInterface<TReadCase> {};

// The card is read when it is seen and reported at its tick; a card that could not be read then
// is tried once more at the tick.
TEST_P(CardReadTest, InsertedCardIsReadWhenSeenAndReportedAtItsTick) {
  const TReadCase &Case = GetParam();
  THostSmartcard Card;
  const int From = StartWithReader(Card);
  World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex(Case.Answer));
  World.SetConnect(Reader0.Utf8, SCARD_SHARE_SHARED, Case.ConnectResult, SCARD_PROTOCOL_T1);
  World.ClearCalls();
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  ASSERT_TRUE(Host.Arrives({u"Card inserted in " + Reader0.Text}));

  TLines Block{u"Card inserted in " + Reader0.Text};
  if (Case.ID) Block.insert(Block.end(), {std::u16string(u"Card ID: ") + Case.ID, THostRecorder::CardIDEvent(Case.ID)});
  ExpectStateThenEvent(From, u"available", Block);
  const auto Connects = World.Calls("SCardConnect");
  ASSERT_EQ(Connects.size(), Case.ConnectResult == SCARD_S_SUCCESS ? 1u : 2u);
  EXPECT_EQ(Connects[0].Arg("ShareMode"), SCARD_SHARE_SHARED);
  EXPECT_EQ(Sent(Hex("FF CA 00 00 00")), Case.ConnectResult == SCARD_S_SUCCESS);
  EXPECT_EQ(World.Calls("SCardDisconnect").size(), 0u) << "the connection stays open";
}

INSTANTIATE_TEST_SUITE_P(Answers, CardReadTest,
                         ::testing::Values(TReadCase{"Uid", "01 02 03 04 90 00", SCARD_S_SUCCESS, u"01 02 03 04"},
                                           TReadCase{"DataThenError", "04 A1 6A 81", SCARD_S_SUCCESS, u"04 A1"},
                                           TReadCase{"StatusWordAlone", "6A 81", SCARD_S_SUCCESS, nullptr},
                                           TReadCase{"ConnectRefused", "01 02 03 04 90 00",
                                                     fake::SCARD_E_SHARING_VIOLATION, nullptr}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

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

const std::u16string UidA = u"01 02 03 04";
const std::u16string UidB = u"05 06 07 08";

// Free from inside a callback: on the line given, the host frees the object (a window that
// closes itself). No callback comes after Free returns, nothing is left behind, and the rest of
// the world's events reach no one (the sanitizer builds check that nothing touches freed memory).
class FreeFromCallbackTest : public HostTest, public ::testing::WithParamInterface<const char16_t *> {};

TEST_P(FreeFromCallbackTest, EndsTheObjectSafely) {
  const std::u16string Trigger = GetParam();
  World.AddReader(Reader0.Utf8);
  World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex("01 02 03 04 90 00"));
  THostSmartcard Card;
  bool Freed = false;
  std::size_t CallsAtFree = 0;
  Host.OnEvent = [&](const std::u16string &Event) {
    if (Freed || Event != Trigger) return;
    Card.Free();
    Freed = true;
    CallsAtFree = Host.Calls();
  };
  Card.Install(Host);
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
  Pump(300);
  EXPECT_EQ(Host.Calls(), CallsAtFree);
  EXPECT_TRUE(PumpUntil([&] { return World.OpenContexts() == 0; }, 3000)) << World.OpenContexts();
  EXPECT_EQ(World.OpenCards(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FreeFromCallbackTest,
    ::testing::Values(u"SCardEstablishContext succeeded.", u"New reader found: Reader 0",
                      u"Card state changed at Reader 0", u"Card State changed in Reader 0 to no card",
                      u"Card removed from Reader 0", u"card-ID callback: ", u"Card State changed in Reader 0 to available",
                      u"Card inserted in Reader 0", u"Card ID: 01 02 03 04", u"card-ID callback: 01 02 03 04",
                      u"Card error at Reader 0", u"Removed SmartCard reader Reader 0"),
    [](const auto &Info) { return "Line" + std::to_string(Info.index); });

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
  World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex("01 02 03 04 90 00"));
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  EXPECT_TRUE(Other.Arrives({u"Card ID: " + UidA, THostRecorder::CardIDEvent(UidA)}));
}

// A modal dialog in the card-ID callback: a nested message loop of about a second, while a card
// arrives on a second reader and the first card is taken away. It delays what comes behind it and
// loses nothing.
TEST_F(HostTest, NestedLoopInACallbackLosesNoEvent) {
  World.AddReader(Reader1.Utf8);
  World.SetCardAnswer(Reader1.Utf8, Hex("FF CA 00 00 00"), Hex("05 06 07 08 90 00"));
  THostSmartcard Card;
  StartWithReader(Card);
  World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex("01 02 03 04 90 00"));
  ASSERT_TRUE(Host.Arrives({u"Card removed from " + Reader1.Text}));
  Host.OnEvent = [&](const std::u16string &Event) {
    if (Event != THostRecorder::CardIDEvent(UidA)) return;
    World.InsertCard(Reader1.Utf8, Hex("3B 8F 80 02"));
    World.RemoveCard(Reader0.Utf8);
    Pump(1000);
  };
  const int From = static_cast<int>(Host.Events.size());
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  ASSERT_TRUE(Host.Arrives({u"Card ID: " + UidB, THostRecorder::CardIDEvent(UidB)}, From));
  ASSERT_TRUE(Host.Arrives({u"Card removed from " + Reader0.Text, THostRecorder::CardIDEvent(u"")}, From));
  Pump(300);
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
  World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex("01 02 03 04 90 00"));
  const std::u16string Uid = Case.SameCard ? UidA : UidB;
  const auto Swap = [&] {
    World.RemoveCard(Reader0.Utf8);
    World.InsertCard(Reader0.Utf8, Hex(Case.SameCard ? "3B 8F 80 01" : "3B 8F 80 02"));
    if (!Case.SameCard) World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex("05 06 07 08 90 00"));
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
    const auto Queries = [&] { return World.Calls("SCardGetStatusChange").size(); };
    const std::size_t Before = Queries();
    ASSERT_TRUE(PumpUntil([&] { return Queries() > Before + 1; }));  // the connection seen in use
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

// A card another client uses in shared mode (here a second object) is identified all the same.
TEST_F(HostTest, CardSharedWithAnotherClientIsIdentified) {
  THostSmartcard First;
  StartWithReader(First);
  World.SetCardAnswer(Reader0.Utf8, Hex("FF CA 00 00 00"), Hex("01 02 03 04 90 00"));
  World.InsertCard(Reader0.Utf8, Hex("3B 8F 80 01"));
  ASSERT_TRUE(Host.Arrives({THostRecorder::CardIDEvent(UidA)}));

  THostRecorder Other;
  THostSmartcard Second;
  Second.Install(Other);
  Second.Start();
  EXPECT_TRUE(Other.Arrives({u"Card state changed at " + Reader0.Text, u"Card State changed in " + Reader0.Text + u" to shared"}));
  EXPECT_TRUE(Other.Arrives({u"Card inserted in " + Reader0.Text, u"Card ID: " + UidA, THostRecorder::CardIDEvent(UidA)}));
  EXPECT_THAT(Other.Faults, IsEmpty());
}

}  // namespace
}  // namespace kx::test
