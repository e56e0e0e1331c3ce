// The reader object and its card: context, card-state check, connection and reset.
#include "tests/reader/reader_fixture.h"

namespace kx::test {
namespace {

using test::PrintTo;  // the table cases below print by name
// ---- Creation and destruction -------------------------------------------------------------

// A new reader holds a context of its own, established with system scope, and nothing else.
TEST_F(ReaderTest, CreatesWithSystemScopeContextAndDefaults) {
  auto Established = OnlyCall("SCardEstablishContext");
  EXPECT_EQ(Established.Arg("Scope"), SCARD_SCOPE_SYSTEM);
  EXPECT_EQ(Established.Arg("pReserved1"), 0u);
  EXPECT_EQ(Established.Arg("pReserved2"), 0u);
  EXPECT_EQ(Access::Context(*Reader), Established.Arg("hContext"));

  EXPECT_EQ(Reader->ReaderName(), u"Reader A");
  EXPECT_EQ(Reader->CardState(), csUnknown);
  EXPECT_EQ(Reader->CardHandle(), NO_HANDLE);
  EXPECT_EQ(Reader->Protocol(), prNC);
  EXPECT_TRUE(Reader->ATR().empty());
  EXPECT_FALSE(Access::ValidCard(*Reader));
  EXPECT_FALSE(Access::DirectMode(*Reader));
  EXPECT_EQ(Reader->VendorName(), u"");
  EXPECT_EQ(Reader->DisplayName(), u"Reader A");
  EXPECT_EQ(Reader->DrvMajor() | Reader->DrvMinor() | Reader->FirmwareMajor() | Reader->FirmwareMinor(), 0);
}

TEST_F(ReaderTest, DestructionReleasesTheContext) {
  const TPcscHandle Context = Access::Context(*Reader);
  Reader.reset();
  EXPECT_EQ(OnlyCall("SCardReleaseContext").Handle, Context);
  EXPECT_EQ(World.OpenContexts(), 0);
}

TEST_F(BindingTest, FallsBackToUserScope) {
  World.SetEstablishResult(SCARD_SCOPE_SYSTEM, SCARD_E_NO_SERVICE);
  TPCSCReader Reader(TReaderName(u"Reader A"), &Raw);
  auto Calls = World.Calls("SCardEstablishContext");
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_EQ(Calls[0].Arg("Scope"), SCARD_SCOPE_SYSTEM);
  EXPECT_EQ(Calls[1].Arg("Scope"), SCARD_SCOPE_USER);
  EXPECT_EQ(TPCSCReaderTestAccess::Context(Reader), Calls[1].Arg("hContext"));
}

// Without a context the reader exists all the same: checks change nothing, Connect reports the
// resource manager's result, and destruction releases nothing.
TEST_F(BindingTest, WithoutContextReaderIsCreatedAndReleasesNothing) {
  World.SetEstablishResult(SCARD_SCOPE_SYSTEM, SCARD_E_NO_SERVICE);
  World.SetEstablishResult(SCARD_SCOPE_USER, SCARD_E_NO_SERVICE);
  World.AddReader("Reader A");
  World.InsertCard("Reader A", kAtr);
  {
    TPCSCReader Reader(TReaderName(u"Reader A"), &Raw);
    EXPECT_EQ(TPCSCReaderTestAccess::Context(Reader), 0u);
    Reader.CheckCardState();
    EXPECT_EQ(Reader.CardState(), csUnknown);
    EXPECT_EQ(Reader.Connect(SCARD_SHARE_SHARED), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(Reader.CardHandle(), NO_HANDLE);
  }
  EXPECT_EQ(World.CallCount("SCardReleaseContext"), 0);
}

// The name reaches the resource manager in its own text form, for the check and the connection.
TEST_F(BindingTest, NonAsciiReaderNameReachesTheResourceManager) {
  World.AddReader("Lecteur \xC3\xA9 1");
  World.InsertCard("Lecteur \xC3\xA9 1", kAtr);
  TPCSCReader Reader(TReaderName(u"Lecteur \u00E9 1"), &Raw);
  Reader.CheckCardState();
  EXPECT_EQ(Reader.CardState(), csAvailable);
  EXPECT_EQ(Reader.Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
  EXPECT_EQ(World.Calls("SCardConnect").at(0).Reader, "Lecteur \xC3\xA9 1");
}

// ---- The state table ----------------------------------------------------------------------

struct StateCase {
  const char *Name;
  TPcscDword Before;           // state of a first check (with kAtr), to start from
  TPcscDword After;            // state of the second check (with kOtherAtr)
  std::int64_t AfterAtrLength;  // cbAtr reported with it (-1: the ATR's length)
  TCardState Expected;
  bool Raised;  // the second check raised the event
  TBytes ExpectedAtr;
};

constexpr TPcscDword kPresent = SCARD_STATE_PRESENT;
constexpr TPcscDword kEmpty = SCARD_STATE_EMPTY;

class StateTableTest : public ReaderTest, public testing::WithParamInterface<StateCase> {};

TEST_P(StateTableTest, SecondCheckGivesStateEventAndAtr) {
  const StateCase &Case = GetParam();
  World.SetReaderState(kName, Case.Before, kAtr);
  Reader->CheckCardState();
  Events.clear();

  World.SetReaderState(kName, Case.After, kOtherAtr, Case.AfterAtrLength);
  Reader->CheckCardState();
  EXPECT_EQ(Reader->CardState(), Case.Expected);
  EXPECT_EQ(Events.size(), Case.Raised ? 1u : 0u);
  EXPECT_EQ(Reader->ATR(), Case.ExpectedAtr);
  EXPECT_EQ(Access::ValidCard(*Reader), !Case.ExpectedAtr.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StateTableTest,
    testing::Values(
        // Row 1: an unavailable reader keeps its state, whatever else is set.
        StateCase{"UnavailableWithEmptyKeepsAvailable", kPresent, SCARD_STATE_UNAVAILABLE | kEmpty, -1, csAvailable,
                  false, kAtr},
        StateCase{"UnavailableWithPresentKeepsNoCard", kEmpty, SCARD_STATE_UNAVAILABLE | kPresent, -1, csNoCard,
                  false, {}},
        StateCase{"UnavailableAloneKeepsAvailable", kPresent, SCARD_STATE_UNAVAILABLE, 0, csAvailable, false, kAtr},
        // Rows 2 to 4: no card present.
        StateCase{"EmptyIsNoCard", kPresent, kEmpty, -1, csNoCard, true, {}},
        StateCase{"NeitherWithoutAtrIsBadCard", kPresent, 0, 0, csBadCard, true, {}},
        StateCase{"NeitherWithAtrIsUnknown", kPresent, 0, -1, csUnknown, true, {}},
        // Rows 5 to 8: a card present; use keeps the ATR and raises nothing.
        StateCase{"ExclusiveKeepsAtr", kPresent, kPresent | SCARD_STATE_EXCLUSIVE, -1, csExclusive, false, kAtr},
        StateCase{"ExclusiveBeforeInUse", kPresent, kPresent | SCARD_STATE_EXCLUSIVE | SCARD_STATE_INUSE, -1,
                  csExclusive, false, kAtr},
        StateCase{"InUseIsShared", kPresent, kPresent | SCARD_STATE_INUSE, -1, csShared, false, kAtr},
        StateCase{"InUseBeforeMute", kPresent, kPresent | SCARD_STATE_INUSE | SCARD_STATE_MUTE, -1, csShared, false,
                  kAtr},
        // Shared use lets us in: a card first seen that way is offered as an available one is.
        StateCase{"InUseFirstSeenIsOffered", kEmpty, kPresent | SCARD_STATE_INUSE, -1, csShared, true, kOtherAtr},
        StateCase{"InUseAfterExclusiveIsOffered", kPresent | SCARD_STATE_EXCLUSIVE, kPresent | SCARD_STATE_INUSE, -1,
                  csShared, true, kOtherAtr},
        StateCase{"MuteIsBadCard", kPresent, kPresent | SCARD_STATE_MUTE, -1, csBadCard, true, {}},
        StateCase{"PresentIsAvailableWithItsAtr", kEmpty, kPresent, -1, csAvailable, true, kOtherAtr},
        StateCase{"PresentOutweighsEmpty", kEmpty, kPresent | kEmpty, -1, csAvailable, true, kOtherAtr},
        StateCase{"ChangedBitIgnoredAndACountFromEmpty", kEmpty, kPresent | SCARD_STATE_CHANGED | 0x00070000, -1,
                  csAvailable, true, kOtherAtr},
        // Staying in a state does nothing: a swapped card keeps the old ATR.
        StateCase{"SameStateKeepsOldAtr", kPresent, kPresent, -1, csAvailable, false, kAtr}),
    CaseName());

// ---- Transitions ----------------------------------------------------------------------------

// One non-blocking query per check, from SCARD_STATE_UNAWARE on the reader's own context; an
// empty reader is reported once, and without a connection nothing is disconnected.
TEST_F(ReaderTest, FirstCheckOfEmptyReaderRaisesOnce) {
  World.ClearCalls();
  for (int i = 0; i < 3; ++i) Reader->CheckCardState();
  ASSERT_EQ(Events.size(), 1u);
  EXPECT_EQ(Events[0].State, csNoCard);
  EXPECT_EQ(World.CallCount("SCardDisconnect"), 0);

  auto Queries = World.Calls("SCardGetStatusChange");
  ASSERT_EQ(Queries.size(), 3u);
  EXPECT_EQ(Queries[0].Handle, Access::Context(*Reader));
  EXPECT_EQ(Queries[0].Reader, kName);
  EXPECT_EQ(Queries[0].Arg("Timeout"), 1u);
  EXPECT_EQ(Queries[0].Arg("ReaderStatesCount"), 1u);
  EXPECT_EQ(Queries[0].Arg("dwCurrentState"), SCARD_STATE_UNAWARE);
}

// A card in use (ours while it is read, or another client's) and free again is the same card
// lying there: it is offered once, with the ATR it came with.
TEST_F(CardTest, AvailableSharedAvailableIsOfferedOnce) {
  World.SetReaderState(kName, kPresent | SCARD_STATE_INUSE, kOtherAtr);
  Reader->CheckCardState();
  EXPECT_EQ(Reader->CardState(), csShared);
  EXPECT_TRUE(Events.empty());
  EXPECT_EQ(Reader->ATR(), kAtr);

  World.SetReaderState(kName, kPresent, kOtherAtr);
  Reader->CheckCardState();
  EXPECT_EQ(Reader->CardState(), csAvailable);
  EXPECT_TRUE(Events.empty());
  EXPECT_EQ(Reader->ATR(), kAtr);
  EXPECT_TRUE(Access::ValidCard(*Reader));
}

// A card taken away and one placed again between two checks: the reader's count of insertions
// and removals tells it, even when the state reads the same. It is reported as what it was, the
// removal (closing the connection to the card before), then the new card.
struct SwapCase {
  const char *Name;
  bool Connected;  // the card before was connected
  bool SeenInUse;  // a check saw that connection before the swap
  TBytes NewAtr;
};

class SwapTest : public CardTest, public testing::WithParamInterface<SwapCase> {};

TEST_P(SwapTest, ReportsTheRemovalThenTheNewCard) {
  const SwapCase &Case = GetParam();
  if (Case.Connected) {
    ASSERT_EQ(Reader->Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
  }
  if (Case.SeenInUse) {
    Reader->CheckCardState();
    ASSERT_EQ(Reader->CardState(), csShared);
  }
  World.RemoveCard(kName);
  World.InsertCard(kName, Case.NewAtr);
  Reader->CheckCardState();
  ASSERT_EQ(Events.size(), 2u);
  EXPECT_EQ(Events[0].State, csNoCard);
  EXPECT_EQ(Events[0].CardHandle, NO_HANDLE);
  EXPECT_EQ(Events[0].Disconnects, Case.Connected ? 1 : 0);
  EXPECT_TRUE(Events[0].ATR.empty());
  EXPECT_EQ(Events[1].State, csAvailable);
  EXPECT_EQ(Events[1].ATR, Case.NewAtr);
  EXPECT_EQ(World.OpenCards(), 0);
  // The new card is connected anew, not through the handle of the one before.
  ASSERT_EQ(Reader->Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
  TBytes Answer;
  std::uint16_t SW = 0;
  EXPECT_EQ(Reader->TransmitSW(Hex("FF CA 00 00 00"), Answer, SW), SCARD_S_SUCCESS);
  // The same count again is no change.
  Events.clear();
  Reader->CheckCardState();
  EXPECT_TRUE(Events.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SwapTest,
                         testing::Values(SwapCase{"SameCardTappedAgain", false, false, kAtr},
                                         SwapCase{"OtherCardWhileConnected", true, false, kOtherAtr},
                                         SwapCase{"OtherCardAfterACheckSawItInUse", true, true, kOtherAtr},
                                         SwapCase{"SameCardAfterACheckSawItInUse", true, true, kAtr}),
                         CaseName());

// pcsc-lite shows a card placed a moment before it counts its insertion: a check may see the card
// with the count one short, a later one the count. Each case is a series of checks, each with
// the card there or not and the count it shows, and the states they raise.
struct CountCase {
  const char *Name;
  std::vector<std::pair<bool, std::uint16_t>> Checks;  // card present, count shown
  std::vector<TCardState> Raised;
};

class CountTest : public ReaderTest, public testing::WithParamInterface<CountCase> {};

TEST_P(CountTest, ChecksRaiseEachPlacementAndRemovalOnce) {
  std::uint16_t FakeCount = 0;  // the fake counts each change of presence
  bool Present = false;
  for (const auto &[CardThere, Shown] : GetParam().Checks) {
    if (CardThere != Present) ++FakeCount;
    Present = CardThere;
    // The fake adds its count to the upper word given.
    const TPcscDword Upper = static_cast<std::uint16_t>(Shown - FakeCount);
    World.SetReaderState(kName, (CardThere ? kPresent : kEmpty) | Upper << 16, CardThere ? kAtr : TBytes{});
    Reader->CheckCardState();
  }
  std::vector<TCardState> Raised;
  for (const Event &E : Events) Raised.push_back(E.State);
  EXPECT_EQ(Raised, GetParam().Raised);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountTest,
    testing::Values(
        CountCase{"PlacedCardCountedAtTheNextCheck", {{false, 0}, {true, 0}, {true, 1}}, {csNoCard, csAvailable}},
        CountCase{"PlacedCardCountedTwoChecksLater", {{false, 0}, {true, 0}, {true, 0}, {true, 1}}, {csNoCard, csAvailable}},
        CountCase{"SwappedInCardCountedLater",
                  {{false, 0}, {true, 1}, {true, 2}, {true, 3}},
                  {csNoCard, csAvailable, csNoCard, csAvailable}},
        CountCase{"SwapOfACardNotCountedYet", {{false, 0}, {true, 0}, {true, 3}, {true, 3}}, {csNoCard, csAvailable, csNoCard, csAvailable}},
        CountCase{"CountedSwap", {{false, 0}, {true, 1}, {true, 3}, {true, 3}}, {csNoCard, csAvailable, csNoCard, csAvailable}},
        // A card lying there when the service started has no count: the first check owes none.
        CountCase{"CardFromTheStartThenSwapNotCountedYet", {{true, 0}, {true, 1}, {true, 2}},
                  {csAvailable, csNoCard, csAvailable}}),
    CaseName());

// A card gone or unusable while connected: the connection is closed with SCARD_UNPOWER_CARD
// before the handler runs, and the handler sees no connection.
TEST_F(CardTest, CardGoneWhileConnectedDisconnectsBeforeTheEvent) {
  for (auto [State, Expected] : {std::pair{kEmpty, csNoCard}, std::pair{TPcscDword(0), csBadCard}}) {
    SCOPED_TRACE(static_cast<int>(Expected));
    World.InsertCard(kName, kAtr);
    Reader->CheckCardState();  // available again
    ASSERT_EQ(Reader->Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
    const TPcscHandle Card = Reader->CardHandle();
    World.ClearCalls();
    Events.clear();

    World.SetReaderState(kName, State, {});
    Reader->CheckCardState();
    ASSERT_EQ(Events.size(), 1u);
    EXPECT_EQ(Events[0].State, Expected);
    EXPECT_EQ(Events[0].Disconnects, 1);
    EXPECT_EQ(Events[0].CardHandle, NO_HANDLE);
    EXPECT_EQ(Events[0].Protocol, prNC);
    auto Disconnect = OnlyCall("SCardDisconnect");
    EXPECT_EQ(Disconnect.Handle, Card);
    EXPECT_EQ(Disconnect.Arg("Disposition"), SCARD_UNPOWER_CARD);
    EXPECT_EQ(World.OpenCards(), 0);
  }
}

// A failed query changes nothing; the next one is taken as usual.
TEST_F(ReaderTest, FailedQueryChangesNothing) {
  World.InsertCard(kName, kAtr);
  for (TPcscResult Failure : {SCARD_E_TIMEOUT, SCARD_E_CANCELLED, SCARD_E_NO_SERVICE}) {
    World.FailCalls("SCardGetStatusChange", Failure);
    Reader->CheckCardState();
    EXPECT_EQ(Reader->CardState(), csUnknown);
  }
  EXPECT_TRUE(Events.empty());
  Reader->CheckCardState();
  EXPECT_EQ(Reader->CardState(), csAvailable);
}

TEST_F(CardTest, AtrAsStringHasNoBlanks) {
  EXPECT_EQ(Reader->ATRasString(), u"3B8F8001");
  World.RemoveCard(kName);
  Reader->CheckCardState();
  EXPECT_EQ(Reader->ATRasString(), u"");
}

// ---- Connection -----------------------------------------------------------------------------

TEST_F(CardTest, ConnectSharedAsksForT0OrT1) {
  ASSERT_EQ(Reader->Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
  auto Connect = OnlyCall("SCardConnect");
  EXPECT_EQ(Connect.Handle, Access::Context(*Reader));
  EXPECT_EQ(Connect.Reader, kName);
  EXPECT_EQ(Connect.Arg("ShareMode"), SCARD_SHARE_SHARED);
  EXPECT_EQ(Connect.Arg("PreferredProtocols"), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
  EXPECT_EQ(Reader->CardHandle(), Connect.Arg("CardHandle"));
  EXPECT_EQ(Reader->Protocol(), prT1);
  EXPECT_FALSE(Access::DirectMode(*Reader));
}

// An open connection keeps its share mode and protocol, whatever a later Connect asks for.
TEST_F(CardTest, ConnectOnOpenConnectionChangesNothing) {
  ASSERT_EQ(Reader->Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
  const TPcscHandle Card = Reader->CardHandle();
  EXPECT_EQ(Reader->Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
  EXPECT_EQ(Reader->Connect(SCARD_SHARE_DIRECT), SCARD_S_SUCCESS);
  EXPECT_EQ(World.CallCount("SCardConnect"), 1);
  EXPECT_EQ(Reader->CardHandle(), Card);
  EXPECT_EQ(Reader->Protocol(), prT1);
  EXPECT_FALSE(Access::DirectMode(*Reader));
}

// A direct connection asks for no protocol and records raw; an exchange then sends nothing.
TEST_F(ReaderTest, DirectWithoutProtocolRecordsRawAndRefusesExchanges) {
  World.ClearCalls();
  ASSERT_EQ(Reader->Connect(SCARD_SHARE_DIRECT), SCARD_S_SUCCESS);
  EXPECT_EQ(OnlyCall("SCardConnect").Arg("PreferredProtocols"), SCARD_PROTOCOL_UNDEFINED);
  EXPECT_EQ(Reader->Protocol(), prRaw);
  EXPECT_TRUE(Access::DirectMode(*Reader));

  ExpectExchangesFail(SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(World.CallCount("SCardTransmit"), 0);
}

struct ProtocolCase {
  const char *Name;
  TPcscDword ShareMode;
  TPcscDword Active;  // the protocol the resource manager reports
  TPcscProtocol Expected;
};

class ConnectProtocolTest : public CardTest, public testing::WithParamInterface<ProtocolCase> {};

TEST_P(ConnectProtocolTest, RecordsTheActiveProtocol) {
  const ProtocolCase &Case = GetParam();
  World.SetConnect(kName, Case.ShareMode, SCARD_S_SUCCESS, Case.Active);
  ASSERT_EQ(Reader->Connect(Case.ShareMode), SCARD_S_SUCCESS);
  EXPECT_EQ(Reader->Protocol(), Case.Expected);
  EXPECT_EQ(Access::DirectMode(*Reader), Case.ShareMode == SCARD_SHARE_DIRECT);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectProtocolTest,
    testing::Values(ProtocolCase{"SharedT0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, prT0},
                    ProtocolCase{"SharedT1", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, prT1},
                    ProtocolCase{"SharedRaw", SCARD_SHARE_SHARED, SCARD_PROTOCOL_RAW, prRaw},
                    ProtocolCase{"SharedNone", SCARD_SHARE_SHARED, SCARD_PROTOCOL_UNDEFINED, prNC},
                    ProtocolCase{"SharedOther", SCARD_SHARE_SHARED, 0x8, prNC},
                    ProtocolCase{"DirectNone", SCARD_SHARE_DIRECT, SCARD_PROTOCOL_UNDEFINED, prRaw},
                    ProtocolCase{"DirectT0", SCARD_SHARE_DIRECT, SCARD_PROTOCOL_T0, prT0}),
    CaseName());

// A refused connection records none and keeps the mode of the last one.
TEST_F(CardTest, RefusedConnectRecordsNothing) {
  ASSERT_EQ(Reader->Connect(SCARD_SHARE_DIRECT), SCARD_S_SUCCESS);
  ASSERT_EQ(Reader->Disconnect(SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  World.SetConnect(kName, SCARD_SHARE_SHARED, fake::SCARD_E_SHARING_VIOLATION, SCARD_PROTOCOL_T1);
  EXPECT_EQ(Reader->Connect(SCARD_SHARE_SHARED), fake::SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(Reader->CardHandle(), NO_HANDLE);
  EXPECT_EQ(Reader->Protocol(), prNC);
  EXPECT_TRUE(Access::DirectMode(*Reader));
}

TEST_F(ReaderTest, DisconnectWithoutConnectionCallsNothing) {
  World.ClearCalls();
  EXPECT_EQ(Reader->Disconnect(SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
  EXPECT_TRUE(World.Calls().empty()) << World.LogText();
}

// The disposition goes through; a failed disconnection still counts as closed.
TEST_F(CardTest, DisconnectClosesWhateverTheResult) {
  ASSERT_EQ(Reader->Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
  EXPECT_EQ(Reader->Disconnect(SCARD_RESET_CARD), SCARD_S_SUCCESS);
  EXPECT_EQ(OnlyCall("SCardDisconnect").Arg("Disposition"), SCARD_RESET_CARD);
  EXPECT_EQ(Reader->CardHandle(), NO_HANDLE);

  ASSERT_EQ(Reader->Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
  World.FailCalls("SCardDisconnect", fake::SCARD_W_REMOVED_CARD);
  EXPECT_EQ(Reader->Disconnect(SCARD_LEAVE_CARD), fake::SCARD_W_REMOVED_CARD);
  EXPECT_EQ(Reader->CardHandle(), NO_HANDLE);
  EXPECT_EQ(Reader->Protocol(), prNC);
}

// ---- Reset ----------------------------------------------------------------------------------

TEST_F(CardTest, ResetWithoutProtocolCallsNothing) {
  EXPECT_EQ(Reader->ResetCard(true), SCARD_E_INVALID_PARAMETER);  // no connection
  World.SetConnect(kName, SCARD_SHARE_SHARED, SCARD_S_SUCCESS, SCARD_PROTOCOL_UNDEFINED);
  ASSERT_EQ(Reader->Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
  EXPECT_EQ(Reader->ResetCard(false), SCARD_E_INVALID_PARAMETER);  // open, but prNC
  EXPECT_EQ(World.CallCount("SCardReconnect"), 0);
}

struct ResetCase {
  const char *Name;
  TPcscDword ShareMode;       // of the connection
  TPcscDword ConnectProtocol;  // its active protocol
  bool WarmReset;
  TPcscDword ReconnectProtocol;  // the active protocol the reconnection reports
  TPcscDword Preferred;          // expected in the call
  TPcscDword Initialization;     // expected in the call
  TPcscProtocol Expected;
};

class ResetTest : public CardTest, public testing::WithParamInterface<ResetCase> {};

// The reconnection always asks for shared mode; handle and mode stay.
TEST_P(ResetTest, ReconnectsWithTheConnectionsProtocol) {
  const ResetCase &Case = GetParam();
  World.SetConnect(kName, Case.ShareMode, SCARD_S_SUCCESS, Case.ConnectProtocol);
  World.SetReconnect(kName, SCARD_S_SUCCESS, Case.ReconnectProtocol);
  ASSERT_EQ(Reader->Connect(Case.ShareMode), SCARD_S_SUCCESS);
  const TPcscHandle Card = Reader->CardHandle();

  EXPECT_EQ(Reader->ResetCard(Case.WarmReset), SCARD_S_SUCCESS);
  auto Reconnect = OnlyCall("SCardReconnect");
  EXPECT_EQ(Reconnect.Handle, Card);
  EXPECT_EQ(Reconnect.Arg("ShareMode"), SCARD_SHARE_SHARED);
  EXPECT_EQ(Reconnect.Arg("PreferredProtocols"), Case.Preferred);
  EXPECT_EQ(Reconnect.Arg("dwInitialization"), Case.Initialization);
  EXPECT_EQ(Reader->Protocol(), Case.Expected);
  EXPECT_EQ(Reader->CardHandle(), Card);
  EXPECT_EQ(Access::DirectMode(*Reader), Case.ShareMode == SCARD_SHARE_DIRECT);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResetTest,
    testing::Values(ResetCase{"WarmT1", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, true, SCARD_PROTOCOL_T1,
                              SCARD_PROTOCOL_T1, SCARD_RESET_CARD, prT1},
                    ResetCase{"ColdT1BecomesT0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, false, SCARD_PROTOCOL_T0,
                              SCARD_PROTOCOL_T1, SCARD_UNPOWER_CARD, prT0},
                    ResetCase{"OtherProtocolKeepsT0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, true, 0x8,
                              SCARD_PROTOCOL_T0, SCARD_RESET_CARD, prT0},
                    ResetCase{"DirectRaw", SCARD_SHARE_DIRECT, SCARD_PROTOCOL_UNDEFINED, false, SCARD_PROTOCOL_RAW,
                              SCARD_PROTOCOL_RAW, SCARD_UNPOWER_CARD, prRaw}),
    CaseName());

TEST_F(CardTest, FailedResetKeepsTheConnection) {
  ASSERT_EQ(Reader->Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
  const TPcscHandle Card = Reader->CardHandle();
  World.SetReconnect(kName, fake::SCARD_W_UNRESPONSIVE_CARD, SCARD_PROTOCOL_T0);
  EXPECT_EQ(Reader->ResetCard(true), fake::SCARD_W_UNRESPONSIVE_CARD);
  EXPECT_EQ(Reader->Protocol(), prT1);
  EXPECT_EQ(Reader->CardHandle(), Card);
}

// Transactions go to the resource manager with whatever handle there is; no connection is
// the all-bits-set handle, which it rejects.
TEST_F(CardTest, TransactionsPassTheHandle) {
  EXPECT_EQ(Reader->BeginTransaction(), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(OnlyCall("SCardBeginTransaction").Handle, NO_HANDLE);

  ASSERT_EQ(Reader->Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
  EXPECT_EQ(Reader->BeginTransaction(), SCARD_S_SUCCESS);
  EXPECT_EQ(Reader->EndTransaction(), SCARD_S_SUCCESS);
  auto End = OnlyCall("SCardEndTransaction");
  EXPECT_EQ(End.Handle, Reader->CardHandle());
  EXPECT_EQ(End.Arg("Disposition"), SCARD_LEAVE_CARD);
}

}  // namespace
}  // namespace kx::test
