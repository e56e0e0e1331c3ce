// The fake's world itself, where other tests rely on it: the reader list, the service, the
// reader's in-use bit, and the call log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "pcsc/LX_PCSCRaw.h"
#include "tests/fake/fake_world.h"

namespace kx {
namespace {

using fake::FakeWorld;
using fake::Hex;
using testing::ElementsAre;

class FakeWorldTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Raw.Initialize());
    ASSERT_EQ(Raw.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &Context), SCARD_S_SUCCESS);
  }

  // The reader list through the two calls a caller makes, as UTF-16 code units.
  TPcscResult List(std::u16string *Names) {
    TPcscDword Size = 0;
    TPcscResult Result = Raw.SCardListReaders(Context, nullptr, nullptr, &Size);
    if (Result != SCARD_S_SUCCESS) return Result;
    TPcscText Buffer(Size, TPcscChar(0));
    Result = Raw.SCardListReaders(Context, nullptr, Buffer.data(), &Size);
    *Names = FromPcscText(Buffer.data(), Size);
    return Result;
  }

  FakeWorld World;
  TPCSCRaw Raw;
  TPcscHandle Context = 0;
};

TEST_F(FakeWorldTest, ListsReadersAsMultiStringInInsertionOrder) {
  std::u16string Names;
  EXPECT_EQ(List(&Names), SCARD_E_NO_READERS_AVAILABLE);

  World.AddReader("Reader B");
  World.AddReader("Reader \xC3\xA4");  // ä: UTF-8 on the control side
  World.AddReader("Reader A");
  World.RemoveReader("Reader B");
  ASSERT_EQ(List(&Names), SCARD_S_SUCCESS);
  EXPECT_EQ(Names, std::u16string(u"Reader \u00E4\0Reader A\0\0", 19));

  TPcscDword Size = 5;
  TPcscChar Small[5];
  EXPECT_EQ(Raw.SCardListReaders(Context, nullptr, Small, &Size), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Size, ToPcscText(u"Reader \u00E4").size() + 1 + 9 + 1);
}

TEST_F(FakeWorldTest, StoppedServiceKillsEveryContextForGood) {
  World.AddReader("Reader A");
  World.StopResourceManager();
  TPcscHandle Other = 0;
  EXPECT_EQ(Raw.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &Other), SCARD_E_NO_SERVICE);
  std::u16string Names;
  EXPECT_EQ(List(&Names), fake::FAKE_LOST_CONTEXT);

  World.StartResourceManager();
  World.SetLostContextResult(ERROR_BROKEN_PIPE);
  EXPECT_EQ(List(&Names), ERROR_BROKEN_PIPE);  // made before the stop: still dead
  EXPECT_EQ(World.OpenContexts(), 1);
  EXPECT_EQ(World.LiveContexts(), 0);
  ASSERT_EQ(Raw.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &Context), SCARD_S_SUCCESS);
  EXPECT_EQ(List(&Names), SCARD_S_SUCCESS);
  EXPECT_EQ(World.LiveContexts(), 1);
}

// A reader reports the card in use while a shared connection is open to it, and a card taken
// away leaves that connection answering "removed"; the upper word counts insertions and removals.
TEST_F(FakeWorldTest, SharedConnectionMarksCardInUse) {
  World.AddReader("Reader A");
  World.InsertCard("Reader A", Hex("3B 8F 80 01"));
  TPcscText Name = ToPcscText(u"Reader A");
  auto Query = [&] {
    TSCardReaderStateA State{Name.c_str(), nullptr, SCARD_STATE_UNAWARE, 0, 0, {}};
    EXPECT_EQ(Raw.SCardGetStatusChange(Context, 1, &State, 1), SCARD_S_SUCCESS);
    return State.dwEventState & ~SCARD_STATE_CHANGED;
  };
  EXPECT_EQ(Query(), SCARD_STATE_PRESENT | 0x00010000);
  TPcscHandle Card = 0;
  TPcscDword Protocol = 0;
  ASSERT_EQ(Raw.SCardConnect(Context, Name.c_str(), SCARD_SHARE_SHARED, 3, &Card, &Protocol), SCARD_S_SUCCESS);
  EXPECT_EQ(Protocol, SCARD_PROTOCOL_T1);
  EXPECT_EQ(Query(), SCARD_STATE_PRESENT | SCARD_STATE_INUSE | 0x00010000);

  World.RemoveCard("Reader A");
  World.InsertCard("Reader A", Hex("3B 00"));
  std::uint8_t Answer[8];
  TPcscDword Length = sizeof Answer;
  EXPECT_EQ(Raw.SCardTransmit(Card, &SCARD_PCI_T1, Answer, 1, nullptr, Answer, &Length), fake::SCARD_W_REMOVED_CARD);
  EXPECT_EQ(Query(), SCARD_STATE_PRESENT | 0x00030000);
  EXPECT_EQ(World.OpenCards(), 1);
  EXPECT_EQ(Raw.SCardDisconnect(Card, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(World.OpenCards(), 0);
}

#if UINTPTR_MAX > 0xFFFFFFFFu
// Handles are pointer-sized: on a 64-bit target the fake's need all 64 bits, so a caller that
// keeps a handle in 32 of them calls with one the fake never gave.
TEST_F(FakeWorldTest, HandlesCutTo32BitsAreRefused) {
  World.AddReader("Reader A");
  World.InsertCard("Reader A", Hex("3B 8F 80 01"));
  const TPcscText Name = ToPcscText(u"Reader A");
  TPcscHandle Card = 0;
  TPcscDword Protocol = 0;
  ASSERT_EQ(Raw.SCardConnect(Context, Name.c_str(), SCARD_SHARE_SHARED, 3, &Card, &Protocol), SCARD_S_SUCCESS);
  EXPECT_GT(Context, 0xFFFFFFFFu);
  EXPECT_GT(Card, 0xFFFFFFFFu);
  const auto Cut = [](TPcscHandle Handle) { return static_cast<TPcscHandle>(static_cast<std::uint32_t>(Handle)); };
  EXPECT_EQ(Raw.SCardReleaseContext(Cut(Context)), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(Raw.SCardDisconnect(Cut(Card), SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(Raw.SCardDisconnect(Card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}
#endif

// The monitor's idle wait as the fake reports it: a status query that waits at least a listing
// period on a world it has looked at; a change ends it, and a wait of a retry period never is.
TEST_F(FakeWorldTest, MonitorIdleWhileALongQueryWaitsOnAnUnchangedWorld) {
  World.AddReader("Reader A");
  const TPcscText Name = ToPcscText(u"Reader A");
  TSCardReaderStateA State{Name.c_str(), nullptr, SCARD_STATE_UNAWARE, 0, 0, {}};
  ASSERT_EQ(Raw.SCardGetStatusChange(Context, 0, &State, 1), SCARD_S_SUCCESS);
  State.dwCurrentState = State.dwEventState & ~SCARD_STATE_CHANGED;
  EXPECT_FALSE(World.MonitorIdle());
  auto Wait = [&](TPcscDword Timeout) {
    return std::async(std::launch::async, [&, Timeout] { return Raw.SCardGetStatusChange(Context, Timeout, &State, 1); });
  };
  auto Short = Wait(fake::FAKE_PERIODS.Listing - 1);
  bool SeenIdle = false;
  while (Short.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) SeenIdle |= World.MonitorIdle();
  EXPECT_FALSE(SeenIdle);
  EXPECT_EQ(Short.get(), SCARD_E_TIMEOUT);

  auto Long = Wait(INFINITE_TIMEOUT);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!World.MonitorIdle() && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(World.MonitorIdle());
  World.InsertCard("Reader A", Hex("3B 00"));
  EXPECT_EQ(Long.get(), SCARD_S_SUCCESS);
  EXPECT_FALSE(World.MonitorIdle());
}

TEST_F(FakeWorldTest, LogsEveryCallWithItsArguments) {
  World.AddReader("Reader A");
  World.ClearCalls();
  World.FailCalls("SCardConnect", 0x8010002F);
  TPcscText Name = ToPcscText(u"Reader A");
  TPcscHandle Card = 0;
  TPcscDword Protocol = 0;
  EXPECT_EQ(Raw.SCardConnect(Context, Name.c_str(), SCARD_SHARE_DIRECT, 0, &Card, &Protocol), 0x8010002Fu);
  ASSERT_EQ(Raw.SCardConnect(Context, Name.c_str(), SCARD_SHARE_DIRECT, 0, &Card, &Protocol), SCARD_S_SUCCESS);
  const std::uint8_t In[] = {1, 2};
  TPcscDword Returned = 0;
  Raw.SCardControl(Card, 0x00312004, In, 2, nullptr, 12, &Returned);

  EXPECT_THAT(World.CallNames(), ElementsAre("SCardConnect", "SCardConnect", "SCardControl"));
  auto Calls = World.Calls();
  EXPECT_EQ(Calls[0].Result, 0x8010002Fu);
  EXPECT_EQ(Calls[1].Reader, "Reader A");
  EXPECT_EQ(Calls[1].Handle, Context);
  EXPECT_EQ(Calls[1].Arg("ShareMode"), SCARD_SHARE_DIRECT);
  EXPECT_EQ(Calls[1].Arg("CardHandle"), Card);
  EXPECT_EQ(Calls[2].Arg("IoCtl"), 0x00312004u);
  EXPECT_EQ(Calls[2].Arg("pInBuffer"), 1u);
  EXPECT_EQ(Calls[2].Arg("SizeOutBuffer"), 12u);
  EXPECT_EQ(Calls[2].Data, Hex("01 02"));
  EXPECT_EQ(World.CallCount("SCardConnect"), 2);
  EXPECT_THROW(Calls[2].Arg("NoSuchArgument"), std::out_of_range);
}

// A freeze scripted at a call holds that call until the thaw; meanwhile SCardCancel on a
// context without a status query under way is answered, as pcsc-lite's client answers it.
TEST_F(FakeWorldTest, FreezeAtACallHoldsItButNotAnIdleCancel) {
  World.ClearCalls();
  World.FreezeAtCall("SCardFreeMemory", 1);
  EXPECT_EQ(Raw.SCardFreeMemory(Context, nullptr), SCARD_S_SUCCESS);  // skipped
  EXPECT_FALSE(World.Frozen());
  std::thread Held([&] { EXPECT_EQ(Raw.SCardFreeMemory(Context, nullptr), SCARD_S_SUCCESS); });
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!World.Frozen() && std::chrono::steady_clock::now() < Deadline) std::this_thread::yield();
  EXPECT_TRUE(World.Frozen());
  EXPECT_EQ(Raw.SCardCancel(Context), SCARD_S_SUCCESS);
  EXPECT_THAT(World.CallNames(), ElementsAre("SCardFreeMemory", "SCardCancel"));
  World.Thaw();
  Held.join();
  EXPECT_THAT(World.CallNames(), ElementsAre("SCardFreeMemory", "SCardCancel", "SCardFreeMemory"));
  EXPECT_EQ(Raw.SCardFreeMemory(Context, nullptr), SCARD_S_SUCCESS);  // once only
}

}  // namespace
}  // namespace kx
