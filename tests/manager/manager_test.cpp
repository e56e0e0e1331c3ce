// The reader manager without a running monitor: context set-up, destruction, the look-up by
// name, and the handlers the monitor hands over, run here on the test's own thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "manager_support.h"

namespace kx {
namespace {

using fake::FakeCall;
using fake::FakeWorld;
using fake::Hex;
using kxtest::CallsOn;
using kxtest::TEventLog;
using testing::ElementsAre;
using testing::IsEmpty;
using Access = TPCSCTestAccess;

std::vector<std::string> Names(const std::vector<FakeCall> &Calls) {
  std::vector<std::string> Result;
  for (const auto &Call : Calls) Result.push_back(Call.Function);
  return Result;
}

class ManagerTest : public testing::Test {
 protected:
  void Make() {
    Manager = std::make_unique<TPCSC>();
    Log = std::make_unique<TEventLog>(*Manager);
  }
  // One reconciliation and the delivery of what it queued.
  void Reconcile() {
    Access::ReaderListChanged(*Manager);
    Access::DeliverAll(*Manager);
  }
  std::vector<FakeCall> ManagerCalls(const char *Function) {
    std::vector<FakeCall> Result;
    for (auto &Call : CallsOn(World, Access::Context(*Manager)))
      if (Call.Function == Function) Result.push_back(Call);
    return Result;
  }

  FakeWorld World;  // first, so it outlives the manager
  std::unique_ptr<TPCSC> Manager;
  std::unique_ptr<TEventLog> Log;
};

// --- Context set-up -------------------------------------------------------------------------

struct TScopeCase {
  const char *Name;
  std::uint32_t SystemResult, UserResult;
  bool Valid;
  std::vector<std::uint64_t> ManagerScopes;  // the scopes the manager asks for, in order
};

class ContextSetUpTest : public ManagerTest, public testing::WithParamInterface<TScopeCase> {};

TEST_P(ContextSetUpTest, SystemScopeFirstThenUserScope) {
  World.SetEstablishResult(SCARD_SCOPE_SYSTEM, GetParam().SystemResult);
  World.SetEstablishResult(SCARD_SCOPE_USER, GetParam().UserResult);
  Make();
  EXPECT_EQ(Manager->Valid(), GetParam().Valid);

  // The manager's calls alone: the monitor thread asks for its own once it runs.
  auto Establish = World.Calls("SCardEstablishContext");
  const std::size_t Own = GetParam().ManagerScopes.size();
  ASSERT_EQ(Establish.size(), Own);
  for (std::size_t I = 0; I < Own; ++I) EXPECT_EQ(Establish[I].Arg("Scope"), GetParam().ManagerScopes[I]);
}

INSTANTIATE_TEST_SUITE_P(
    Scopes, ContextSetUpTest,
    testing::Values(TScopeCase{"SystemGranted", 0, 0, true, {SCARD_SCOPE_SYSTEM}},
                    TScopeCase{"UserAfterSystemRefused", SCARD_E_NO_SERVICE, 0, true,
                               {SCARD_SCOPE_SYSTEM, SCARD_SCOPE_USER}},
                    TScopeCase{"BothRefused", SCARD_E_NO_SERVICE, SCARD_E_NO_SERVICE, false,
                               {SCARD_SCOPE_SYSTEM, SCARD_SCOPE_USER}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Without a usable library the manager is complete but not valid, and its destruction goes
// through its steps without reaching the library: the all-bits-set context is refused by the
// unloaded binding.
TEST(ManagerWithoutLibrary, IsInvalidAndCallsNothing) {
  { TPCSC Missing("kxfake-not-there.so"); EXPECT_FALSE(Missing.Valid()); }

  FakeWorld Incomplete(fake::FAKE_WITHOUT_STATUS);  // lacks a required function
  {
    TPCSC Manager(fake::FAKE_WITHOUT_STATUS);
    EXPECT_FALSE(Manager.Valid());
    EXPECT_EQ(Access::Context(Manager), NO_HANDLE);
    Manager.ProcessEvent();
    EXPECT_EQ(Manager.GetPCSCReader(u"Reader A"), nullptr);
  }
  EXPECT_THAT(Incomplete.CallNames(), IsEmpty());
}

// --- Destruction ----------------------------------------------------------------------------

// Readers go first to last, each with its context; then the manager's context is cancelled and
// released. The monitor, never started, goes at once with its own context.
TEST_F(ManagerTest, DestroyFreesReadersInOrderBeforeTheManagersContext) {
  for (const char *Name : {"Reader A", "Reader B", "Reader C"}) World.AddReader(Name);
  Make();
  Manager->SetGetReaderDetails(false);
  Access::ReaderListChanged(*Manager);
  ASSERT_EQ(Manager->ReaderList().size(), 3u);
  // Contexts in the order made: the manager's, then one per reader (the monitor, never started,
  // has none).
  std::vector<std::string> Made;
  for (auto &Call : World.Calls("SCardEstablishContext")) Made.push_back(std::to_string(Call.Arg("hContext")));
  ASSERT_EQ(Made.size(), 4u);
  World.ClearCalls();
  Manager.reset();

  std::vector<std::string> Order;
  for (auto &Call : World.Calls()) Order.push_back(Call.Function + " " + std::to_string(Call.Handle));
  EXPECT_THAT(Order, ElementsAre("SCardReleaseContext " + Made[1], "SCardReleaseContext " + Made[2],
                                 "SCardReleaseContext " + Made[3], "SCardCancel " + Made[0],
                                 "SCardReleaseContext " + Made[0]));
  EXPECT_EQ(World.OpenContexts(), 0);
}

// Undelivered events are dropped with the queue, and no host-facing slot is called on the way.
TEST_F(ManagerTest, DestroyDropsQueuedEventsUndelivered) {
  World.AddReader("Reader A");
  Make();
  Access::ReaderListChanged(*Manager);
  ASSERT_EQ(Access::Queued(*Manager), 1u);
  Manager.reset();
  EXPECT_THAT(Log->Lines, IsEmpty());
}

// --- Look-up and events through the manager -------------------------------------------------

TEST_F(ManagerTest, GetPCSCReaderComparesNamesExactly) {
  Make();
  EXPECT_EQ(Manager->GetPCSCReader(u"Reader A"), nullptr);
  World.AddReader("Reader A");
  World.AddReader("Reader B");
  Access::ReaderListChanged(*Manager);
  ASSERT_NE(Manager->GetPCSCReader(u"Reader B"), nullptr);
  EXPECT_EQ(Manager->GetPCSCReader(u"Reader B")->ReaderName(), u"Reader B");
  EXPECT_EQ(Manager->GetPCSCReader(u"reader b"), nullptr);
  EXPECT_EQ(Manager->GetPCSCReader(u"Reader B "), nullptr);
  EXPECT_EQ(Manager->GetPCSCReader(u"Reader"), nullptr);
}

// The ATR travels through the queue as hex text and reaches the host-facing slot as the bytes
// that were queued.
TEST_F(ManagerTest, CardInsertedCarriesTheQueuedAtrBytes) {
  Make();
  TBytes Long(MAX_ATR_SIZE);
  for (std::size_t I = 0; I < Long.size(); ++I) Long[I] = static_cast<std::uint8_t>(I * 37 + 0xF0);
  const std::vector<TBytes> Atrs = {{}, {0x3B, 0x8F, 0x80, 0x01}, {0x00}, {0xFF, 0x0A}, Long};
  for (const TBytes &Atr : Atrs) {
    Access::CardInsertedAsync(*Manager)(Manager.get(), u"Reader A", Atr);
    Access::DeliverAll(*Manager);
  }
  EXPECT_EQ(Log->ATRs, Atrs);
}

// The card-state notice reaches the host at once, inside the poll; the insertion, removal or
// error only when the queue delivers it.
TEST_F(ManagerTest, CardStateChangesNotifyAtOnceAndQueueTheEvent) {
  World.AddReader("Reader A");
  Make();
  Reconcile();
  Access::CheckCards(*Manager);  // empty reader
  Access::DeliverAll(*Manager);
  Log->Lines.clear();

  World.InsertCard("Reader A", Hex("3B 8F 80 01"));
  Access::CheckCards(*Manager);
  EXPECT_THAT(Log->Lines, ElementsAre("state Reader A"));
  Access::DeliverAll(*Manager);
  World.SetReaderState("Reader A", SCARD_STATE_PRESENT | SCARD_STATE_MUTE);
  Access::CheckCards(*Manager);
  Access::DeliverAll(*Manager);
  World.RemoveCard("Reader A");
  Access::CheckCards(*Manager);
  Access::DeliverAll(*Manager);
  EXPECT_THAT(Log->Lines, ElementsAre("state Reader A", "inserted Reader A [3B 8F 80 01]", "state Reader A",
                                      "card error Reader A", "state Reader A", "card removed Reader A"));
}

// --- Reconciliation -------------------------------------------------------------------------

// The first reconciliation finds the readers in the resource manager's order, each with its
// details read before its event is queued.
TEST_F(ManagerTest, ReadersFoundInOrderWithDetailsBeforeTheirEvent) {
  World.AddReader("Reader B");
  World.AddReader("Reader A");
  World.SetAttribute("Reader B", SCARD_ATTR_VENDOR_NAME, "Vendor B");
  World.SetAttribute("Reader A", SCARD_ATTR_VENDOR_NAME, "Vendor A");
  Make();

  // In front of the log: what the reader knows when its event is delivered.
  struct TProbe {
    TPCSC *Manager;
    TOnReaderEvent Queue;
    std::vector<std::string> Seen;
    void Found(TObject *Sender, const std::u16string &Name) {
      Seen.push_back(kxtest::Narrow(Name) + ": " + kxtest::Narrow(Manager->GetPCSCReader(Name)->VendorName()));
      Queue(Sender, Name);
    }
  } Probe{Manager.get(), Manager->OnReaderFound(), {}};
  Manager->SetOnReaderFound(TOnReaderEvent::Bind<&TProbe::Found>(&Probe));

  Reconcile();
  EXPECT_THAT(Probe.Seen, ElementsAre("Reader B: Vendor B", "Reader A: Vendor A"));
  EXPECT_THAT(Log->Lines, ElementsAre("found Reader B", "found Reader A"));
  ASSERT_EQ(Manager->ReaderList().size(), 2u);
  EXPECT_EQ(Manager->ReaderList()[0].first, u"Reader B");
  EXPECT_EQ(Manager->ReaderList()[0].second->ReaderName(), u"Reader B");
}

TEST_F(ManagerTest, NoReaderQueriesTwiceAndListsNothing) {
  Make();
  Reconcile();
  auto Queries = ManagerCalls("SCardListReaders");
  ASSERT_EQ(Queries.size(), 2u);
  for (auto &Call : Queries) EXPECT_EQ(Call.Result, SCARD_E_NO_READERS_AVAILABLE);
  EXPECT_EQ(World.CallCount("SCardEstablishContext"), 1);  // the manager's only
  EXPECT_THAT(Manager->ReaderList(), IsEmpty());
}

// Removed readers are reported last to first, before any reader found; a name that changes
// its case is another reader.
TEST_F(ManagerTest, RemovedInReverseOrderBeforeFoundAndCaseCounts) {
  for (const char *Name : {"Reader A", "Reader B", "Reader C"}) World.AddReader(Name);
  Make();
  Reconcile();
  TPCSCReader *Kept = Manager->GetPCSCReader(u"Reader B");
  Log->Lines.clear();

  World.RemoveReader("Reader A");
  World.RemoveReader("Reader C");
  World.AddReader("READER A");
  World.AddReader("Reader D");
  Reconcile();
  EXPECT_THAT(Log->Lines, ElementsAre("removed Reader C (gone)", "removed Reader A (gone)", "found READER A",
                                      "found Reader D"));
  EXPECT_EQ(Manager->GetPCSCReader(u"Reader B"), Kept);
  EXPECT_EQ(Manager->GetPCSCReader(u"Reader A"), nullptr);
  ASSERT_EQ(Manager->ReaderList().size(), 3u);
  EXPECT_EQ(Manager->ReaderList()[1].first, u"READER A");
}

// A reader detached after its insertion was queued is gone when the insertion is delivered.
TEST_F(ManagerTest, ReaderDetachedAfterQueuedInsertIsGoneAtDelivery) {
  World.AddReader("Reader A");
  Make();
  Reconcile();
  Access::CheckCards(*Manager);
  Access::DeliverAll(*Manager);
  Log->Lines.clear();

  World.InsertCard("Reader A", Hex("3B 00"));
  Access::CheckCards(*Manager);
  World.RemoveReader("Reader A");
  Access::ReaderListChanged(*Manager);
  EXPECT_EQ(Manager->GetPCSCReader(u"Reader A"), nullptr);
  Access::DeliverAll(*Manager);
  // The card went with its reader: its removal comes before the reader's.
  EXPECT_THAT(Log->Lines, ElementsAre("state Reader A", "state Reader A", "inserted Reader A [3B 00] (gone)",
                                      "card removed Reader A (gone)", "removed Reader A (gone)"));
}

// A failed query is repeated once; after a lost context the manager first gets a new one (and
// lets go of the dead one), after any other failure it asks again as it is.
struct TSizeFailure {
  const char *Name;
  std::uint32_t Result;
  bool Lost;
};

class SizeQueryFailureTest : public ManagerTest, public testing::WithParamInterface<TSizeFailure> {};

TEST_P(SizeQueryFailureTest, RetriedOnce) {
  World.AddReader("Reader A");
  Make();
  const TPcscHandle Old = Access::Context(*Manager);
  World.ClearCalls();
  World.FailCalls("SCardListReaders", GetParam().Result);
  Reconcile();

  EXPECT_THAT(Log->Lines, ElementsAre("found Reader A"));
  const TPcscHandle New = Access::Context(*Manager);
  auto Listing = World.Calls("SCardListReaders");
  ASSERT_EQ(Listing.size(), 2u);  // failed query, query into the kept buffer
  EXPECT_EQ(Listing[0].Handle, Old);
  EXPECT_EQ(Listing[1].Handle, New);
  if (GetParam().Lost) {
    EXPECT_NE(New, Old);
    EXPECT_THAT(Names(CallsOn(World, Old)), ElementsAre("SCardListReaders", "SCardReleaseContext"));
    auto Establish = World.Calls("SCardEstablishContext");
    ASSERT_GE(Establish.size(), 1u);
    EXPECT_EQ(Establish[0].Arg("Scope"), SCARD_SCOPE_SYSTEM);
    EXPECT_EQ(Establish[0].Arg("hContext"), New);
  } else {
    EXPECT_EQ(New, Old);
    EXPECT_EQ(World.CallCount("SCardEstablishContext"), 1);  // the reader's own
  }
  EXPECT_TRUE(Manager->Valid());
}

INSTANTIATE_TEST_SUITE_P(Results, SizeQueryFailureTest,
                         testing::Values(TSizeFailure{"BrokenPipe", ERROR_BROKEN_PIPE, true},
                                         TSizeFailure{"InvalidHandleWin", ERROR_INVALID_HANDLE, true},
                                         TSizeFailure{"ServiceStopped", SCARD_E_SERVICE_STOPPED, true},
                                         TSizeFailure{"NoService", SCARD_E_NO_SERVICE, true},
                                         TSizeFailure{"InvalidHandle", SCARD_E_INVALID_HANDLE, true},
                                         TSizeFailure{"InternalError", SCARD_F_INTERNAL_ERROR, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// When the new context is refused at the system scope the user scope is asked; a second failed
// query ends with an empty list, and every known reader is reported removed.
TEST_F(ManagerTest, SecondSizeFailureListsNothing) {
  World.AddReader("Reader A");
  Make();
  Reconcile();
  Log->Lines.clear();
  World.ClearCalls();
  World.SetEstablishResult(SCARD_SCOPE_SYSTEM, SCARD_E_NO_SERVICE);
  World.FailCalls("SCardListReaders", ERROR_BROKEN_PIPE, 2);
  Reconcile();
  EXPECT_THAT(Log->Lines, ElementsAre("removed Reader A (gone)"));
  EXPECT_EQ(World.CallCount("SCardListReaders"), 2);
  auto Establish = World.Calls("SCardEstablishContext");
  ASSERT_EQ(Establish.size(), 2u);
  EXPECT_EQ(Establish[0].Arg("Scope"), SCARD_SCOPE_SYSTEM);
  EXPECT_EQ(Establish[1].Arg("Scope"), SCARD_SCOPE_USER);
}

// A list that outgrows the kept buffer is asked its size and filled once more; a query that
// still fails is repeated once, as any failed query is.
struct TFillFailure {
  const char *Name;
  int Failures;
  int SizeQueries;
  bool Found;
};

class FillFailureTest : public ManagerTest, public testing::WithParamInterface<TFillFailure> {};

TEST_P(FillFailureTest, OutgrownBufferIsSizedOnce) {
  World.AddReader("Reader A");
  Make();
  World.FailCalls("SCardListReaders:fill", SCARD_E_INSUFFICIENT_BUFFER, GetParam().Failures);
  Reconcile();
  EXPECT_EQ(Manager->ReaderList().size(), GetParam().Found ? 1u : 0u);
  int Sizes = 0;
  for (auto &Call : World.Calls("SCardListReaders")) Sizes += Call.Arg("pReaders") == 0;
  EXPECT_EQ(Sizes, GetParam().SizeQueries);
}

INSTANTIATE_TEST_SUITE_P(Rounds, FillFailureTest,
                         testing::Values(TFillFailure{"Once", 1, 1, true}, TFillFailure{"Twice", 2, 1, true},
                                         TFillFailure{"Always", -1, 2, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A length the resource manager reports beyond the buffer is cut to the buffer.
TEST_F(ManagerTest, ListLongerThanTheBufferIsCut) {
  World.AddReader("Reader A");
  World.SetListReadersLengths(0, 64);
  Make();
  Reconcile();
  EXPECT_THAT(Log->Lines, ElementsAre("found Reader A"));
}

// The monitor lost its context: every known reader is reported removed and freed with its
// context.
TEST_F(ManagerTest, ContextLostRemovesEveryReader) {
  World.AddReader("Reader A");
  World.AddReader("Reader B");
  Make();
  Reconcile();
  const int Open = World.OpenContexts();
  Log->Lines.clear();
  Access::ContextLost(*Manager);
  Access::DeliverAll(*Manager);
  EXPECT_THAT(Log->Lines, ElementsAre("removed Reader B (gone)", "removed Reader A (gone)"));
  EXPECT_EQ(World.OpenContexts(), Open - 2);
  EXPECT_EQ(World.CallCount("SCardListReaders"), 1);  // no query: the service lists nothing
}

// A second start is refused and leaves the running monitor alone.
TEST_F(ManagerTest, SecondStartRaises) {
  Make();
  Manager->Start();
  EXPECT_THROW(Manager->Start(), platform::EThreadError);
  EXPECT_FALSE(Access::Monitor(*Manager).Finished());
}

}  // namespace
}  // namespace kx
