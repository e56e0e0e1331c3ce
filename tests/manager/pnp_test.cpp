// The monitor's query of the plug-and-play pseudo-reader, against the fake: Windows' own answer
// there, and on Linux, where the fake like pcsc-lite never answers such a query without
// blocking, the answer made from the reader list.
#include <gtest/gtest.h>

#include "pcsc/LX_PCSCPnP.h"
#include "tests/fake/fake_world.h"

namespace kx {
namespace {

using fake::FakeWorld;

class PnPTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Raw.Initialize());
    ASSERT_EQ(Raw.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &Context), SCARD_S_SUCCESS);
    State.szReader = PNP_NOTIFICATION;
  }
  void TearDown() override { Raw.SCardReleaseContext(Context); }

  // One query as the monitor makes it: a reported change becomes the new current state.
  TPcscResult Query() {
    const TPcscResult Result = PnP.GetStatusChange(Raw, Context, State);
    if (Result == SCARD_S_SUCCESS) State.dwCurrentState = State.dwEventState;
    return Result;
  }
  TPcscDword ReaderCount() const { return State.dwEventState >> 16; }

  FakeWorld World;
  TPCSCRaw Raw;
  TPcscHandle Context = 0;
  TSCardReaderStateA State{};
  TPCSCPnP PnP;
};

TEST_F(PnPTest, ReportsEachChangeOfTheReaderSetOnce) {
  World.AddReader("Reader A");
  World.AddReader("Reader B");
  EXPECT_EQ(Query(), SCARD_S_SUCCESS);  // from SCARD_STATE_UNAWARE
  EXPECT_EQ(ReaderCount(), 2u);
  EXPECT_EQ(Query(), SCARD_E_TIMEOUT);

  World.AddReader("Reader C");
  EXPECT_EQ(Query(), SCARD_S_SUCCESS);
  EXPECT_EQ(ReaderCount(), 3u);
  EXPECT_EQ(Query(), SCARD_E_TIMEOUT);

  World.RemoveReader("Reader A");
  World.RemoveReader("Reader B");
  World.RemoveReader("Reader C");
  EXPECT_EQ(Query(), SCARD_S_SUCCESS);
  EXPECT_EQ(ReaderCount(), 0u);
  EXPECT_EQ(Query(), SCARD_E_TIMEOUT);
  EXPECT_EQ(Query(), SCARD_E_TIMEOUT);  // no reader, and still no change

  // Starting again from an unaware state reports the readers as they are.
  State.dwCurrentState = SCARD_STATE_UNAWARE;
  EXPECT_EQ(Query(), SCARD_S_SUCCESS);
  EXPECT_EQ(ReaderCount(), 0u);
}

TEST_F(PnPTest, NoReaderAtAllIsAnAnswer) {
  EXPECT_EQ(Query(), SCARD_S_SUCCESS);
  EXPECT_EQ(ReaderCount(), 0u);
  EXPECT_NE(State.dwEventState, SCARD_STATE_UNAWARE);
  EXPECT_EQ(Query(), SCARD_E_TIMEOUT);
}

// What the owner reconciled with, not what the last query saw, is what the next query is
// compared with.
TEST_F(PnPTest, ComparesWithTheReconciledReaders) {
  EXPECT_EQ(Query(), SCARD_S_SUCCESS);
  World.AddReader("Reader A");
  PnP.Reconciled({u"Reader A"}, State);
  EXPECT_EQ(Query(), SCARD_E_TIMEOUT);

  World.AddReader("Reader B");
  PnP.Reconciled({u"Reader A", u"Reader B"}, State);
  World.RemoveReader("Reader B");
  EXPECT_EQ(Query(), SCARD_S_SUCCESS);
  EXPECT_EQ(ReaderCount(), 1u);
  EXPECT_EQ(Query(), SCARD_E_TIMEOUT);
}

TEST_F(PnPTest, LostContextIsPassedOn) {
  World.AddReader("Reader A");
  EXPECT_EQ(Query(), SCARD_S_SUCCESS);
  World.StopResourceManager();
  EXPECT_EQ(Query(), fake::FAKE_LOST_CONTEXT);
  World.StartResourceManager();
  EXPECT_EQ(Query(), fake::FAKE_LOST_CONTEXT);  // a context from before the stop stays dead
}

#if !defined(_WIN32)
// pcsc-lite, and so the Linux fake, times out every query of the pseudo-reader that does not
// block, even from an unaware state; the answer made from the reader list sees the readers.
TEST_F(PnPTest, PcscLiteNeverAnswersTheQueryItself) {
  World.AddReader("Reader A");
  EXPECT_EQ(Raw.SCardGetStatusChange(Context, 0, &State, 1), SCARD_E_TIMEOUT);
  EXPECT_EQ(Query(), SCARD_S_SUCCESS);
  EXPECT_EQ(ReaderCount(), 1u);
  EXPECT_EQ(World.CallCount("SCardGetStatusChange"), 1);  // only the one above
}
#endif

}  // namespace
}  // namespace kx
