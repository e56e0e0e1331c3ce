// The host thread never waits for the resource manager or a card: each card's UID is read on a
// thread of the library's, its insertion record tells how the read ended, a slow card holds
// back nothing but its own report, a frozen resource manager holds no dispatch of the host, and
// an object started before the service reports the cards once it comes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "kx_host.h"
#include "tests/fake/fake_world.h"

// A namespace of its own: the test programs are unity builds, and host_test.cpp has names of these.
namespace kx::test::never_waits {
namespace {

using fake::FakeWorld;
using fake::Hex;
using fake::SCARD_E_SHARING_VIOLATION;
using ::testing::IsEmpty;

const std::string Reader0 = "Reader 0";
const std::string Reader1 = "Reader 1";
const std::u16string Reader0Text = u"Reader 0";
const std::u16string Reader1Text = u"Reader 1";
const auto GetData = Hex("FF CA 00 00 00");

// The read fields of the insertion records, beside what THostRecorder keeps of every event.
struct TRead {
  std::int32_t Read;
  std::uint32_t Result;
  std::uint16_t SW12, Retrying;
  friend bool operator==(const TRead &, const TRead &) = default;
  friend void PrintTo(const TRead &R, std::ostream *Out) {
    *Out << "{Read " << R.Read << ", Result 0x" << std::hex << R.Result << ", SW12 0x" << R.SW12 << std::dec
         << ", Retrying " << R.Retrying << "}";
  }
};

class TReadRecorder : public THostRecorder {
 public:
  std::vector<TRead> Inserted;

  static void KX_REGISTER OnReadRecord(void *Data, const KX_Event *Event) {
    auto *Self = static_cast<TReadRecorder *>(Data);
    if (Event->Size < offsetof(KX_Event, Retrying) + sizeof Event->Retrying) {
      Self->Faults.push_back("a record without its read");
    } else if (Event->Kind == KX_EVENT_CARD_INSERTED) {
      Self->Inserted.push_back({Event->Read, Event->Result, Event->SW12, Event->Retrying});
    } else if (Event->Read != KX_READ_NONE || Event->Result || Event->SW12 || Event->Retrying) {
      Self->Faults.push_back("a read in a record of kind " + std::to_string(Event->Kind));
    }
    OnRecord(Data, Event);
  }
};

class NeverWaitsTest : public ::testing::Test {
 protected:
  // Whatever a test did, the host's thread (this one) never called the resource manager.
  void TearDown() override {
    EXPECT_THAT(Host.Faults, IsEmpty());
    std::vector<std::string> HostCalls;
    for (const auto &Call : World.Calls())
      if (Call.Thread == World.ThisThread()) HostCalls.push_back(Call.Text());
    EXPECT_THAT(HostCalls, IsEmpty()) << "calls of the host's thread";
  }

  void Start(THostSmartcard &Card) {
    Card.Install(Host);
    if (EventCallbackExport()(Card.Intf(), &TReadRecorder::OnReadRecord, &Host) != 0)
      Host.Faults.push_back("KX_SetEventCallback refused a live object");
    Card.Start();
  }
  // Reader0 found and its first look delivered.
  void StartWithReader(THostSmartcard &Card) {
    World.AddReader(Reader0);
    Start(Card);
    ASSERT_TRUE(Host.Arrives({u"Card removed from " + Reader0Text}));
  }

  FakeWorld World;  // first: it outlives the smartcard objects
  TReadRecorder Host;
};

struct TReadCase {
  const char *Name;
  std::function<void(FakeWorld &)> Script;
  TRead Expected;
  const char16_t *LaterID;  // the card-ID record that follows, if any
};

void PrintTo(const TReadCase &Case, std::ostream *Out) { *Out << Case.Name; }

class InsertionRecordTest : public NeverWaitsTest, public ::testing::WithParamInterface<TReadCase> {};

// The insertion's record tells how the read of its card ended; a read that failed first and
// succeeded later is the same card's ID record, with no second insertion.
TEST_P(InsertionRecordTest, TellsHowTheReadEnded) {
  THostSmartcard Card;
  StartWithReader(Card);
  GetParam().Script(World);
  World.InsertCard(Reader0, Hex("3B 8F 80 01"));
  ASSERT_TRUE(Host.Arrives({u"Card inserted in " + Reader0Text}));
  if (GetParam().LaterID) {
    ASSERT_TRUE(Host.Arrives({THostRecorder::Record(u"card ID", Reader0Text, GetParam().LaterID, u"3B 8F 80 01")}));
  } else {
    ASSERT_TRUE(PumpUntilQuiet(300));
  }
  EXPECT_THAT(Host.Inserted, ::testing::ElementsAre(GetParam().Expected));
  EXPECT_EQ(std::count(Host.Lines.begin(), Host.Lines.end(), u"Card inserted in " + Reader0Text), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, InsertionRecordTest,
    ::testing::Values(
        TReadCase{"Uid", [](FakeWorld &W) { W.SetCardAnswer(Reader0, GetData, Hex("04 A1 6A 81 90 00")); },
                  {KX_READ_ID, 0, 0, 0}, u"04 A1 6A 81"},
        TReadCase{"StatusWordAlone", [](FakeWorld &W) { W.SetCardAnswer(Reader0, GetData, Hex("6A 81")); },
                  {KX_READ_NO_DATA, 0, 0x6A81, 0}, nullptr},
        TReadCase{"ConnectRefusedOnce",
                  [](FakeWorld &W) {
                    W.SetCardAnswer(Reader0, GetData, Hex("04 A1 90 00"));
                    W.FailCalls("SCardConnect", SCARD_E_SHARING_VIOLATION);
                  },
                  {KX_READ_FAILED, SCARD_E_SHARING_VIOLATION, 0, 1}, u"04 A1"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A card that takes its time on one reader holds back its own report only: a card placed on the
// other reader meanwhile is identified first, and the slow one follows once it answered.
TEST_F(NeverWaitsTest, SlowCardHoldsBackOnlyItsOwnReport) {
  THostSmartcard Card;
  StartWithReader(Card);
  World.AddReader(Reader1);
  ASSERT_TRUE(Host.Arrives({u"Card removed from " + Reader1Text}));
  World.SetCardAnswer(Reader0, GetData, Hex("0A 90 00"));
  World.SetCardAnswer(Reader1, GetData, Hex("0B 90 00"));
  World.SetAnswerDelay(Reader0, 2000);
  const int Connects = World.CallCount("SCardConnect");
  World.InsertCard(Reader0, Hex("3B 01"));
  ASSERT_TRUE(PumpUntil([&] { return World.CallCount("SCardConnect") > Connects; }));  // its read began
  World.InsertCard(Reader1, Hex("3B 02"));
  ASSERT_TRUE(Host.Arrives({u"Card ID: 0B"}));
  EXPECT_FALSE(Host.HasLine(u"Card inserted in " + Reader0Text)) << "the slow card is still being read";
  ASSERT_TRUE(Host.Arrives({u"Card ID: 0A"}));
}

// Free while a card is being read. A read that ends within Free's bound is waited for: no call
// comes once Free has returned. A card that holds its read longer does not hold Free; the
// monitor waits for the read and releases the reader and the contexts itself, so the monitor's
// call is the last the resource manager sees.
struct TAcrossFree {
  const char *Name;
  int AnswerDelay;
  bool EndsWithinFree;
};

void PrintTo(const TAcrossFree &Case, std::ostream *Out) { *Out << Case.Name; }

class ReadAcrossFreeTest : public NeverWaitsTest, public ::testing::WithParamInterface<TAcrossFree> {};

TEST_P(ReadAcrossFreeTest, NoCallOfTheReadOutlivesTheMonitor) {
  THostSmartcard Card;
  StartWithReader(Card);
  World.SetCardAnswer(Reader0, GetData, Hex("0A 90 00"));
  World.SetAnswerDelay(Reader0, GetParam().AnswerDelay);
  const int Connects = World.CallCount("SCardConnect");
  World.InsertCard(Reader0, Hex("3B 01"));
  ASSERT_TRUE(PumpUntil([&] { return World.CallCount("SCardConnect") > Connects; }));  // its read began
  const auto Begin = std::chrono::steady_clock::now();
  Card.Free();
  const auto Spent = std::chrono::steady_clock::now() - Begin;
  const std::size_t AtReturn = World.Calls().size();
  ASSERT_TRUE(PumpUntil([&] { return World.OpenContexts() == 0 && World.OpenCards() == 0; })) << World.LogText();
  PumpFor(200);
  const auto Log = World.Calls();
  if (GetParam().EndsWithinFree)
    EXPECT_EQ(Log.size(), AtReturn) << "calls after Free returned:\n" << World.LogText();
  else
    EXPECT_LT(Spent, std::chrono::milliseconds(GetParam().AnswerDelay - 500)) << "Free waited for the card";
  EXPECT_EQ(Log.back().Thread, World.Calls("SCardGetStatusChange").back().Thread)
      << "a call after the monitor's last:\n" << World.LogText();
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadAcrossFreeTest,
                         ::testing::Values(TAcrossFree{"EndsWithinFree", 100, true},
                                           TAcrossFree{"OutlastsFree", 2500, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Made and freed without a start: the manager's context, asked for on a thread of the library's,
// is released on one too (TearDown).
TEST_F(NeverWaitsTest, FreeWithoutStartReleasesTheContextOffTheHostThread) {
  {
    THostSmartcard Card;
    ASSERT_EQ(World.OpenContexts(), 1);
  }
  EXPECT_TRUE(PumpUntil([&] { return World.OpenContexts() == 0; })) << World.LogText();
}

// A freeze of the resource manager at one call, and what leads the library into that call.
struct TFreezePoint {
  const char *Name;
  const char *Function;
  std::function<void(FakeWorld &)> Lead;
  std::u16string Then;  // the line that comes once the resource manager answers again
};

void PrintTo(const TFreezePoint &Point, std::ostream *Out) { *Out << Point.Name; }

class FreezePointTest : public NeverWaitsTest, public ::testing::WithParamInterface<TFreezePoint> {};

// While the resource manager is frozen in the call, every dispatch of the host returns at once
// (the bound is generous: a loaded machine may stall any thread); once it answers, the event
// it held arrives.
TEST_P(FreezePointTest, HostDispatchReturnsAndTheEventArrivesOnceItAnswers) {
  THostSmartcard Card;
  StartWithReader(Card);
  World.SetCardAnswer(Reader0, GetData, Hex("0A 90 00"));
  if (std::string(GetParam().Function) == "SCardDisconnect") {
    World.InsertCard(Reader0, Hex("3B 01"));
    ASSERT_TRUE(Host.Arrives({u"Card ID: 0A"}));
  }
  World.FreezeAtCall(GetParam().Function);
  GetParam().Lead(World);
  ASSERT_TRUE(PumpUntil([&] { return World.Frozen(); })) << World.LogText();
  double Longest = 0;
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < End) {
    const auto Begin = std::chrono::steady_clock::now();
    kxtest::shipped::ProcessMessages(10);
    Longest = std::max(Longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Begin).count());
  }
  EXPECT_LT(Longest, 400) << "a dispatch waited for the frozen resource manager";
  World.Thaw();
  EXPECT_TRUE(Host.Arrives({GetParam().Then}));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FreezePointTest,
    ::testing::Values(
        TFreezePoint{"ReaderContext", "SCardEstablishContext", [](FakeWorld &W) { W.AddReader(Reader1); },
                     u"New reader found: " + Reader1Text},
        TFreezePoint{"ReaderDetails", "SCardGetAttrib", [](FakeWorld &W) { W.AddReader(Reader1); },
                     u"New reader found: " + Reader1Text},
        TFreezePoint{"CardConnect", "SCardConnect", [](FakeWorld &W) { W.InsertCard(Reader0, Hex("3B 01")); },
                     u"Card ID: 0A"},
        TFreezePoint{"CardTransmit", "SCardTransmit", [](FakeWorld &W) { W.InsertCard(Reader0, Hex("3B 01")); },
                     u"Card ID: 0A"},
        TFreezePoint{"RemovalDisconnect", "SCardDisconnect", [](FakeWorld &W) { W.RemoveCard(Reader0); },
                     u"Card removed from " + Reader0Text},
        TFreezePoint{"DetachRelease", "SCardReleaseContext", [](FakeWorld &W) { W.RemoveReader(Reader0); },
                     u"Removed SmartCard reader " + Reader0Text},
        TFreezePoint{"ContextAfterRestart", "SCardEstablishContext",
                     [](FakeWorld &W) {
                       W.StopResourceManager();
                       W.StartResourceManager();
                     },
                     u"Removed SmartCard reader " + Reader0Text}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Started while the service is stopped: the failure line alone while the object waits, then,
// once the service runs, the lines of any start, and its cards.
TEST_F(NeverWaitsTest, StartedBeforeTheServiceReportsTheCardOnceItComes) {
  World.StopResourceManager();
  World.AddReader(Reader0);
  World.SetCardAnswer(Reader0, GetData, Hex("0A 90 00"));
  World.InsertCard(Reader0, Hex("3B 01"));
  THostSmartcard Card;
  Start(Card);
  PumpFor(300);
  EXPECT_THAT(Host.Lines, ::testing::ElementsAre(u"SCardEstablishContext failed."));
  World.StartResourceManager();
  ASSERT_TRUE(Host.Arrives({u"Card ID: 0A"}));
  EXPECT_EQ(Host.Lines[1], u"SCardEstablishContext succeeded.");
#if defined(_WIN32)
  // Where winscard has the service's started event, the object waited on it.
  EXPECT_GE(World.CallCount("SCardAccessStartedEvent"), 1);
  EXPECT_EQ(World.CallCount("SCardAccessStartedEvent"), World.CallCount("SCardReleaseStartedEvent"));
#endif
}

// Free while the object waits for the service returns at once and leaves nothing behind.
TEST_F(NeverWaitsTest, FreeWhileWaitingForTheServiceReturnsAtOnce) {
  World.StopResourceManager();
  THostSmartcard Card;
  Start(Card);
  PumpFor(200);
  const auto Begin = std::chrono::steady_clock::now();
  Card.Free();
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, std::chrono::milliseconds(500));
  World.StartResourceManager();
  PumpFor(300);
  EXPECT_EQ(World.OpenContexts(), 0);
  EXPECT_EQ(Host.Lines.size(), 1u);
}

}  // namespace
}  // namespace kx::test::never_waits
