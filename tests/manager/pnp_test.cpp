// The monitor's wait for a change, against the fake: it reports a change of the reader set (on
// Linux, where the fake like pcsc-lite never reports the pseudo-reader to a query that does not
// block, from the reader list) and of a watched reader's card, waits while nothing changes, and
// ends when its context is cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pcsc/LX_PCSCPnP.h"
#include "tests/fake/fake_world.h"

namespace kx {
namespace {

using fake::FakeWorld;
using fake::Hex;
using namespace std::chrono_literals;

class PnPTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Raw.Initialize());
    ASSERT_EQ(Raw.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &Context), SCARD_S_SUCCESS);
  }
  void TearDown() override { Raw.SCardReleaseContext(Context); }

  // One wait as the monitor makes it: what it reported is acknowledged, and a changed reader set
  // is reconciled with the readers listed now.
  TPcscResult Wait() {
    const TPcscResult Result = PnP.WaitForChange(Raw, Context, States);
    Changed.clear();
    SetChanged = Result == SCARD_S_SUCCESS && States.ReaderSetChanged();
    for (std::size_t I = 0; I < States.ReaderCount(); ++I)
      if (States.Reader(I).dwEventState & SCARD_STATE_CHANGED) Changed.push_back(States.ReaderName(I));
    if (Result != SCARD_S_SUCCESS) return Result;
    Count = States.PnP().dwEventState >> 16;
    States.Acknowledge();
    if (SetChanged) PnP.Reconciled(Listed(), {}, States);
    return Result;
  }
  // A wait while nothing changes: it goes on until cancelled (again and again, since a cancel that
  // comes before the wait began ends nothing).
  TPcscResult QuietWait() {
    std::atomic<bool> Done{false};
    std::thread Canceller([&] {
      while (!Done) {
        std::this_thread::sleep_for(50ms);
        Raw.SCardCancel(Context);
      }
    });
    const TPcscResult Result = Wait();
    Done = true;
    Canceller.join();
    return Result;
  }
  TStringList Listed() {
    TStringList Names;
    TReaderListQuery().Query(Raw, Context, Names);
    return Names;
  }

  FakeWorld World;
  TPCSCRaw Raw;
  TPcscHandle Context = 0;
  TReaderStates States;
  TPCSCPnP PnP;
  bool SetChanged = false;
  TStringList Changed;
  TPcscDword Count = 0;
};

TEST_F(PnPTest, ReportsEachChangeOfTheReaderSetOnce) {
  World.AddReader("Reader A");
  World.AddReader("Reader B");
  EXPECT_EQ(Wait(), SCARD_S_SUCCESS);  // from SCARD_STATE_UNAWARE
  EXPECT_TRUE(SetChanged);
  EXPECT_EQ(Count, 2u);
  EXPECT_EQ(Wait(), SCARD_S_SUCCESS);  // the new records, unaware, report the readers' cards
  EXPECT_EQ(Changed, (TStringList{u"Reader A", u"Reader B"}));
  EXPECT_EQ(QuietWait(), SCARD_E_CANCELLED);

  World.AddReader("Reader C");
  EXPECT_EQ(Wait(), SCARD_S_SUCCESS);
  EXPECT_TRUE(SetChanged);
  EXPECT_EQ(Count, 3u);
  EXPECT_EQ(Wait(), SCARD_S_SUCCESS);
  EXPECT_EQ(Changed, TStringList{u"Reader C"});
  EXPECT_EQ(QuietWait(), SCARD_E_CANCELLED);

  World.RemoveReader("Reader A");
  World.RemoveReader("Reader B");
  World.RemoveReader("Reader C");
  // The gone readers' records fail the wait or report the change, as a resource manager does.
  while (States.ReaderCount() > 0) {
    const TPcscResult Result = Wait();
    if (Result == SCARD_E_UNKNOWN_READER) PnP.Reconciled(Listed(), {}, States);
    ASSERT_TRUE(Result == SCARD_S_SUCCESS || Result == SCARD_E_UNKNOWN_READER) << std::hex << Result;
  }
  EXPECT_EQ(QuietWait(), SCARD_E_CANCELLED);
}

TEST_F(PnPTest, NoReaderAtAllIsAnAnswer) {
  EXPECT_EQ(Wait(), SCARD_S_SUCCESS);
  EXPECT_TRUE(SetChanged);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(QuietWait(), SCARD_E_CANCELLED);
}

// The wait sleeps until the card comes (on pcsc-lite a listing period at a time, between which
// it lists the readers again), and reports that reader's record alone.
TEST_F(PnPTest, WakesWhenACardComes) {
  World.AddReader("Reader A");
  World.AddReader("Reader B");
  while (QuietWait() == SCARD_S_SUCCESS) {  // until nothing is left to report
  }
  auto Waiting = std::async(std::launch::async, [&] {
    TPcscResult Result;
    while ((Result = Wait()) == SCARD_E_TIMEOUT) {
    }
    return Result;
  });
  EXPECT_EQ(Waiting.wait_for(200ms), std::future_status::timeout);
  World.InsertCard("Reader B", Hex("3B 8F 80 01"));
  ASSERT_EQ(Waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Waiting.get(), SCARD_S_SUCCESS);
  EXPECT_EQ(Changed, TStringList{u"Reader B"});
  EXPECT_FALSE(SetChanged);
  EXPECT_EQ(States.Reader(1).dwCurrentState & SCARD_STATE_PRESENT, SCARD_STATE_PRESENT);
}

TEST_F(PnPTest, LostContextIsPassedOn) {
  World.AddReader("Reader A");
  EXPECT_EQ(Wait(), SCARD_S_SUCCESS);
  World.StopResourceManager();
  EXPECT_EQ(Wait(), fake::FAKE_LOST_CONTEXT);
  World.StartResourceManager();
  EXPECT_EQ(Wait(), fake::FAKE_LOST_CONTEXT);  // a context from before the stop stays dead
}

// A reader watched already keeps its state when the watched set changes; a new one starts unaware.
TEST(ReaderStates, KeepWhatWasSeenAcrossChangesOfTheSet) {
  TReaderStates States;
  States.SetReaders({u"Reader A", u"Reader B"});
  TPcscDword Count = 0;
  TSCardReaderStateA *Records = States.Query(Count);
  ASSERT_EQ(Count, 3u);
  Records[2].dwEventState = SCARD_STATE_CHANGED | SCARD_STATE_PRESENT;
  States.Acknowledge();
  States.SetReaders({u"Reader C", u"Reader B"});
  EXPECT_EQ(States.Reader(0).dwCurrentState, SCARD_STATE_UNAWARE);
  EXPECT_EQ(States.Reader(1).dwCurrentState, SCARD_STATE_CHANGED | SCARD_STATE_PRESENT);
  EXPECT_FALSE(States.CardChanged());
  EXPECT_EQ(ToPcscText(u"Reader B"), TPcscText(States.Reader(1).szReader));
}

// pcsc-lite takes 16 records: with 16 readers the wait watches them alone.
TEST(ReaderStates, SixteenReadersFillAQuery) {
  TReaderStates States;
  TStringList Names;
  for (int I = 0; I < 16; ++I) Names.push_back(u"Reader " + std::u16string(1, char16_t(u'a' + I)));
  States.SetReaders(Names);
  TPcscDword Count = 0;
  const TSCardReaderStateA *Records = States.Query(Count);
  EXPECT_EQ(Count, 16u);
  EXPECT_EQ(Records, &States.Reader(0));
}

#if !defined(_WIN32)
// pcsc-lite, and so the Linux fake, times out every query of the pseudo-reader that does not
// block, even from an unaware state; the wait sees the readers through the reader list.
TEST_F(PnPTest, PcscLiteNeverAnswersTheQueryItself) {
  World.AddReader("Reader A");
  TSCardReaderStateA State{};
  State.szReader = PNP_NOTIFICATION;
  EXPECT_EQ(Raw.SCardGetStatusChange(Context, 0, &State, 1), SCARD_E_TIMEOUT);
  EXPECT_EQ(Wait(), SCARD_S_SUCCESS);
  EXPECT_TRUE(SetChanged);
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(World.CallCount("SCardGetStatusChange"), 1);  // only the one above
}
#endif

}  // namespace
}  // namespace kx
