// The reader's exchanges, control requests and details read, and what it does with lengths
// the resource manager reports beyond its buffers.
#include "tests/reader/reader_fixture.h"

namespace kx::test {
namespace {

using test::PrintTo;  // the table cases below print by name
using testing::ElementsAre;

// SCardCTLCode(2049) by each resource manager's own formula.
#if defined(_WIN32)
constexpr TPcscDword kDriverVersionCode = 0x00312004;
#else
constexpr TPcscDword kDriverVersionCode = 0x42000801;
#endif

// A shared T=1 connection to the card.
class ConnectedTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    ASSERT_EQ(Reader->Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
    World.ClearCalls();
  }
};

// ---- Exchanges ------------------------------------------------------------------------------

struct ExchangeCase {
  const char *Name;
  TBytes Answer;
  TPcscResult Result;
  TBytes Whole;  // Transmit: the answer as received
  TBytes Data;   // TransmitSW: the answer without its status word
  std::uint16_t SW;
};

class ExchangeTest : public ConnectedTest, public testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeTest, TransmitAndTransmitSWSplitTheAnswer) {
  const ExchangeCase &Case = GetParam();
  World.SetCardAnswer(kName, {}, Case.Answer, Case.Result);
  TBytes Out = Hex("EE");
  EXPECT_EQ(Reader->Transmit(Hex("00 B0 00 00 04"), Out), Case.Result);
  EXPECT_EQ(Out, Case.Whole);

  Out = Hex("EE");
  std::uint16_t SW = 0xFFFF;
  EXPECT_EQ(Reader->TransmitSW(Hex("00 B0 00 00 04"), Out, SW), Case.Result);
  EXPECT_EQ(Out, Case.Data);
  EXPECT_EQ(SW, Case.SW);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ExchangeTest,
    testing::Values(
        ExchangeCase{"StatusWordAlone", Hex("90 00"), SCARD_S_SUCCESS, Hex("90 00"), {}, 0x9000},
        ExchangeCase{"DataAndStatusWord", Hex("04 A1 B2 C3 6A 82"), SCARD_S_SUCCESS, Hex("04 A1 B2 C3 6A 82"),
                     Hex("04 A1 B2 C3"), 0x6A82},
        ExchangeCase{"OneByte", Hex("6D"), SCARD_S_SUCCESS, Hex("6D"), {}, 0},
        ExchangeCase{"NoByte", {}, SCARD_S_SUCCESS, {}, {}, 0},
        ExchangeCase{"Failure", Hex("90 00"), fake::SCARD_W_REMOVED_CARD, {}, {}, 0}),
    CaseName());

TEST_F(ReaderTest, ExchangesWithoutConnectionSendNothing) {
  ExpectExchangesFail(SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(World.CallCount("SCardTransmit"), 0);
}

// The send record of the connection's protocol, no receive record, a 66000-byte buffer.
TEST_F(ConnectedTest, ExchangeUsesTheProtocolsSendRecord) {
  for (TPcscDword Protocol : {SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T0}) {
    SCOPED_TRACE(Protocol);
    ASSERT_EQ(Reader->Disconnect(SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    World.SetCardProtocol(kName, Protocol);
    ASSERT_EQ(Reader->Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
    World.ClearCalls();

    TBytes Out;
    ASSERT_EQ(Reader->Transmit(Hex("00 A4 04 00"), Out), SCARD_S_SUCCESS);
    auto Transmit = OnlyCall("SCardTransmit");
    EXPECT_EQ(Transmit.Handle, Reader->CardHandle());
    EXPECT_EQ(Transmit.Arg("PioSendPci.Protocol"), Protocol);
    EXPECT_EQ(Transmit.Arg("PioSendPci.Size"), sizeof(TSCardIoRequest));
    EXPECT_EQ(Transmit.Arg("PioRecvPci"), 0u);
    EXPECT_EQ(Transmit.Arg("SizeRecvBuffer"), TRANSMIT_BUFFER_SIZE);
    EXPECT_EQ(Transmit.Data, Hex("00 A4 04 00"));
  }
}

TEST_F(ConnectedTest, TransmitAsStringSendsTheCommandsBytes) {
  World.SetCardAnswer(kName, Hex("FF CA 00 00 00"), Hex("04 A1 B2 C3 90 00"));
  TBytes Out;
  EXPECT_EQ(Reader->TransmitAsString(u"FF CA 00 00 00", Out), SCARD_S_SUCCESS);
  EXPECT_EQ(OnlyCall("SCardTransmit").Data, Hex("FF CA 00 00 00"));
  EXPECT_EQ(Out, Hex("04 A1 B2 C3 90 00"));

  std::uint16_t SW = 0;
  EXPECT_EQ(Reader->TransmitAsStringSW(u"ff:ca:00:00:00", Out, SW), SCARD_S_SUCCESS);
  EXPECT_EQ(Out, Hex("04 A1 B2 C3"));
  EXPECT_EQ(SW, 0x9000);

  // No hex digit: an empty command, sent as such.
  World.ClearCalls();
  EXPECT_EQ(Reader->TransmitAsString(u"xyz", Out), SCARD_S_SUCCESS);
  auto Empty = OnlyCall("SCardTransmit");
  EXPECT_EQ(Empty.Arg("SizeSendBuffer"), 0u);
  EXPECT_TRUE(Empty.Data.empty());
}

// ---- Control requests -----------------------------------------------------------------------

// A control request works over a direct connection, where an exchange does not.
TEST_F(ReaderTest, IoctlOverDirectConnection) {
  const TBytes Answer = Hex("00 00 00 00 01 02 03 04 00 00 00 00");
  World.SetControlAnswer(kName, kDriverVersionCode, Answer);
  ASSERT_EQ(Reader->Connect(SCARD_SHARE_DIRECT), SCARD_S_SUCCESS);
  World.ClearCalls();

  TBytes Out = Hex("EE");
  EXPECT_EQ(Reader->IOCTL(2049, {}, Out), SCARD_S_SUCCESS);
  EXPECT_EQ(Out, Answer);
  auto Control = OnlyCall("SCardControl");
  EXPECT_EQ(Control.Handle, Reader->CardHandle());
  EXPECT_EQ(Control.Arg("IoCtl"), kDriverVersionCode);
  EXPECT_EQ(Control.Arg("pInBuffer"), 0u);
  EXPECT_EQ(Control.Arg("SizeInBuffer"), 0u);
  EXPECT_EQ(Control.Arg("SizeOutBuffer"), IOCTL_BUFFER_SIZE);

  EXPECT_EQ(Reader->Transmit(Hex("FF CA 00 00 00"), Out), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(World.CallCount("SCardTransmit"), 0);
}

TEST_F(ConnectedTest, IoctlStringSendsTheRequestsBytes) {
  World.SetControlAnswer(kName, Raw.SCardCTLCode(3400), Hex("90 00"));
  TBytes Out;
  EXPECT_EQ(Reader->IOCTLString(3400, u"01 02 0A", Out), SCARD_S_SUCCESS);
  EXPECT_EQ(Out, Hex("90 00"));
  auto Control = OnlyCall("SCardControl");
  EXPECT_EQ(Control.Arg("IoCtl"), Raw.SCardCTLCode(3400));
  EXPECT_EQ(Control.Data, Hex("01 02 0A"));
  EXPECT_EQ(Control.Arg("SizeInBuffer"), 3u);
}

// A refused request gives an empty answer; without a connection the resource manager gets the
// all-bits-set handle and rejects it.
TEST_F(CardTest, FailedIoctlGivesEmptyAnswer) {
  TBytes Out = Hex("EE");
  EXPECT_EQ(Reader->IOCTL(2049, {}, Out), SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(OnlyCall("SCardControl").Handle, NO_HANDLE);
  EXPECT_TRUE(Out.empty());

  ASSERT_EQ(Reader->Connect(SCARD_SHARE_SHARED), SCARD_S_SUCCESS);
  Out = Hex("EE");
  EXPECT_NE(Reader->IOCTL(3500, Hex("01"), Out), SCARD_S_SUCCESS);  // not a function the driver knows
  EXPECT_TRUE(Out.empty());
}

// ---- Details --------------------------------------------------------------------------------

// Seven calls in this order, each step whatever the ones before it answered (here: nothing is
// offered), and no connection afterwards.
TEST_F(ReaderTest, DetailsReadMakesSevenCallsInOrder) {
  World.ClearCalls();
  Reader->ReadReaderDetails();
  auto Calls = World.Calls();
  ASSERT_THAT(World.CallNames(),
              ElementsAre("SCardConnect", "SCardGetAttrib", "SCardGetAttrib", "SCardControl", "SCardGetAttrib",
                          "SCardGetAttrib", "SCardDisconnect"));
  EXPECT_EQ(Calls[0].Arg("ShareMode"), SCARD_SHARE_DIRECT);
  EXPECT_EQ(Calls[0].Arg("PreferredProtocols"), SCARD_PROTOCOL_UNDEFINED);
  const TPcscHandle Card = Calls[0].Arg("CardHandle");
  const std::pair<TPcscDword, TPcscDword> Attributes[] = {{1, SCARD_ATTR_VENDOR_NAME},
                                                          {2, SCARD_ATTR_DEVICE_FRIENDLY_NAME_A},
                                                          {4, SCARD_ATTR_VENDOR_IFD_VERSION},
                                                          {5, SCARD_ATTR_VENDOR_IFD_SERIAL_NO}};
  for (auto [Index, AttrId] : Attributes) {
    EXPECT_EQ(Calls[Index].Handle, Card);
    EXPECT_EQ(Calls[Index].Arg("AttrId"), AttrId);
    EXPECT_EQ(Calls[Index].Arg("SizeAttr"), AttrId == SCARD_ATTR_VENDOR_IFD_VERSION ? 4u : 256u);
  }
  EXPECT_EQ(Calls[3].Arg("IoCtl"), kDriverVersionCode);
  EXPECT_EQ(Calls[3].Arg("pInBuffer"), 0u);
  EXPECT_EQ(Calls[3].Arg("SizeInBuffer"), 0u);
  EXPECT_EQ(Calls[3].Arg("SizeOutBuffer"), DRIVER_VERSION_BUFFER_SIZE);
  EXPECT_EQ(Calls[6].Handle, Card);
  EXPECT_EQ(Calls[6].Arg("Disposition"), SCARD_LEAVE_CARD);

  EXPECT_EQ(Reader->CardHandle(), NO_HANDLE);
  EXPECT_EQ(Reader->Protocol(), prNC);
  EXPECT_TRUE(Access::DirectMode(*Reader));
  EXPECT_EQ(World.OpenCards(), 0);
  EXPECT_EQ(Reader->VendorName(), u"");
  EXPECT_EQ(Reader->DisplayName(), u"Reader A");
}

TEST_F(ReaderTest, DetailsReadFillsEveryField) {
  World.SetAttribute(kName, SCARD_ATTR_VENDOR_NAME, "ACME");
  World.SetAttribute(kName, SCARD_ATTR_DEVICE_FRIENDLY_NAME_A, "Front door");
  World.SetAttribute(kName, SCARD_ATTR_VENDOR_IFD_SERIAL_NO, "SN-0042");
  World.SetAttribute(kName, SCARD_ATTR_VENDOR_IFD_VERSION, Hex("34 12 15 02"));
  World.SetControlAnswer(kName, kDriverVersionCode, Hex("00 00 00 00 05 06 07 08 00 00 00 00"));
  Reader->ReadReaderDetails();
  EXPECT_EQ(Reader->VendorName(), u"ACME");
  EXPECT_EQ(Reader->DisplayName(), u"Front door");
  EXPECT_EQ(Access::Serial(*Reader), u"SN-0042");
  EXPECT_EQ(Access::VendorIFDVersion(*Reader), 0x02151234u);
  EXPECT_EQ(Reader->DrvMajor(), 5);
  EXPECT_EQ(Reader->DrvMinor(), 6);
  EXPECT_EQ(Reader->FirmwareMajor(), 2);
  EXPECT_EQ(Reader->FirmwareMinor(), 15);
}

struct VersionCase {
  const char *Name;
  TBytes DriverAnswer;  // empty: the driver does not know the function
  TBytes Attribute;     // empty: no version attribute
  std::int32_t DrvMajor, DrvMinor, FirmwareMajor, FirmwareMinor;
};

class VersionTest : public ReaderTest, public testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTest, VersionsFromDriverAnswerAndAttribute) {
  const VersionCase &Case = GetParam();
  if (!Case.DriverAnswer.empty()) World.SetControlAnswer(kName, kDriverVersionCode, Case.DriverAnswer);
  if (!Case.Attribute.empty()) World.SetAttribute(kName, SCARD_ATTR_VENDOR_IFD_VERSION, Case.Attribute);
  Reader->ReadReaderDetails();
  EXPECT_EQ(Reader->DrvMajor(), Case.DrvMajor);
  EXPECT_EQ(Reader->DrvMinor(), Case.DrvMinor);
  EXPECT_EQ(Reader->FirmwareMajor(), Case.FirmwareMajor);
  EXPECT_EQ(Reader->FirmwareMinor(), Case.FirmwareMinor);
}

// The attribute is a little-endian 32-bit value: its last byte is the major version.
INSTANTIATE_TEST_SUITE_P(
    Sources, VersionTest,
    testing::Values(
        VersionCase{"DriverAnswerOnly", Hex("00 00 00 00 01 02 03 04 00 00 00 00"), {}, 1, 2, 3, 4},
        VersionCase{"AttributeOverridesFirmware", Hex("00 00 00 00 01 02 03 04 00 00 00 00"), Hex("00 00 15 02"), 1,
                    2, 2, 15},
        VersionCase{"GroupAboveNineCountsItsValue", {}, Hex("00 00 3F 1A"), 0, 0, 20, 45},
        VersionCase{"ShortAttributeLeavesUpperBytesZero", {}, Hex("00 00 15"), 0, 0, 0, 15},
        VersionCase{"Neither", {}, {}, 0, 0, 0, 0}),
    CaseName());

TEST_F(ReaderTest, DisplayNameFallsBackToReaderName) {
  Reader->ReadReaderDetails();  // no attribute
  EXPECT_EQ(Reader->DisplayName(), u"Reader A");
  World.SetAttribute(kName, SCARD_ATTR_DEVICE_FRIENDLY_NAME_A, "");
  Reader->ReadReaderDetails();  // an empty one
  EXPECT_EQ(Reader->DisplayName(), u"Reader A");
}

// A text attribute ends at its first zero byte, or after all 256 bytes.
TEST_F(ReaderTest, VendorNameUpToFirstZeroByte) {
  World.SetAttribute(kName, SCARD_ATTR_VENDOR_NAME, Hex("58 59 00 5A"));
  Reader->ReadReaderDetails();
  EXPECT_EQ(Reader->VendorName(), u"XY");

  World.SetAttribute(kName, SCARD_ATTR_VENDOR_NAME, TBytes(256, 'A'));
  Reader->ReadReaderDetails();
  EXPECT_EQ(Reader->VendorName(), std::u16string(256, u'A'));
}

// Beyond ASCII the attribute is in the resource manager's single-byte form: UTF-8 where its own
// text is UTF-8, the ANSI code page (read as Latin-1) where it is UTF-16.
TEST_F(ReaderTest, VendorNameBeyondAscii) {
  const bool Utf8 = sizeof(TPcscChar) == 1;
  World.SetAttribute(kName, SCARD_ATTR_VENDOR_NAME, Utf8 ? Hex("43 61 66 C3 A9 00") : Hex("43 61 66 E9 00"));
  Reader->ReadReaderDetails();
  EXPECT_EQ(Reader->VendorName(), u"Caf\u00E9");
}

TEST_F(ReaderTest, RefusedDirectConnectionReadsNothing) {
  World.SetConnect(kName, SCARD_SHARE_DIRECT, fake::SCARD_E_READER_UNAVAILABLE, 0);
  World.SetAttribute(kName, SCARD_ATTR_VENDOR_NAME, "ACME");
  World.SetControlAnswer(kName, kDriverVersionCode, Hex("00 00 00 00 01 02 03 04 00 00 00 00"));
  World.ClearCalls();
  Reader->ReadReaderDetails();
  EXPECT_THAT(World.CallNames(), ElementsAre("SCardConnect"));
  EXPECT_EQ(Reader->VendorName(), u"");
  EXPECT_EQ(Reader->DisplayName(), u"Reader A");
  EXPECT_EQ(Reader->DrvMajor() | Reader->DrvMinor() | Reader->FirmwareMajor() | Reader->FirmwareMinor(), 0);
  EXPECT_FALSE(Access::DirectMode(*Reader));
}

// An open connection serves the read, and the final disconnection closes it.
TEST_F(ConnectedTest, DetailsReadOverOpenConnectionClosesIt) {
  World.SetAttribute(kName, SCARD_ATTR_VENDOR_NAME, "ACME");
  const TPcscHandle Card = Reader->CardHandle();
  Reader->ReadReaderDetails();
  EXPECT_EQ(World.CallCount("SCardConnect"), 0);
  EXPECT_EQ(World.Calls("SCardGetAttrib").at(0).Handle, Card);
  EXPECT_EQ(OnlyCall("SCardDisconnect").Arg("Disposition"), SCARD_LEAVE_CARD);
  EXPECT_EQ(Reader->VendorName(), u"ACME");
  EXPECT_EQ(Reader->CardHandle(), NO_HANDLE);
  EXPECT_FALSE(Access::DirectMode(*Reader));
}

// ---- Lengths beyond the buffers -------------------------------------------------------------

// A cbAtr beyond the record's ATR field takes the whole field and nothing past it.
TEST_F(ReaderTest, AtrLongerThanFieldIsCut) {
  TBytes Field(MAX_ATR_SIZE);
  for (std::size_t i = 0; i < Field.size(); ++i) Field[i] = static_cast<std::uint8_t>(0x3B + i);
  for (std::int64_t Reported : {std::int64_t(MAX_ATR_SIZE) + 1, std::int64_t(200), std::int64_t(0xFFFFFFFF)}) {
    SCOPED_TRACE(Reported);
    World.RemoveCard(kName);
    Reader->CheckCardState();
    World.SetReaderState(kName, SCARD_STATE_PRESENT, Field, Reported);
    Reader->CheckCardState();
    EXPECT_EQ(Reader->CardState(), csAvailable);
    EXPECT_EQ(Reader->ATR(), Field);
  }
}

// A received length beyond the capacity is no answer: the exchange fails with
// SCARD_E_INSUFFICIENT_BUFFER and an empty answer. The capacity itself is accepted.
TEST_F(ConnectedTest, ReceivedLengthAboveCapacityFailsTheExchange) {
  World.SetCardAnswer(kName, {}, Hex("90 00"));
  World.SetTransmitLength(kName, TRANSMIT_BUFFER_SIZE + 1);
  ExpectExchangesFail(SCARD_E_INSUFFICIENT_BUFFER);

  World.SetTransmitLength(kName, TRANSMIT_BUFFER_SIZE);
  TBytes Out;
  EXPECT_EQ(Reader->Transmit(Hex("FF CA 00 00 00"), Out), SCARD_S_SUCCESS);
  ASSERT_EQ(Out.size(), TRANSMIT_BUFFER_SIZE);
  EXPECT_EQ(Out[0], 0x90);
}

TEST_F(ConnectedTest, ControlAnswerLongerThanBufferIsCut) {
  TBytes Long(IOCTL_BUFFER_SIZE + 36);
  for (std::size_t i = 0; i < Long.size(); ++i) Long[i] = static_cast<std::uint8_t>(i);
  World.SetControlAnswer(kName, Raw.SCardCTLCode(3500), Long, SCARD_S_SUCCESS, 100000);
  TBytes Out;
  EXPECT_EQ(Reader->IOCTL(3500, {}, Out), SCARD_S_SUCCESS);
  EXPECT_EQ(Out, TBytes(Long.begin(), Long.begin() + IOCTL_BUFFER_SIZE));
}

TEST_F(ReaderTest, AttributeLongerThanBufferIsCut) {
  World.SetAttribute(kName, SCARD_ATTR_VENDOR_NAME, TBytes(300, 'A'), 100000);
  World.SetAttribute(kName, SCARD_ATTR_VENDOR_IFD_VERSION, Hex("00 00 15 02 FF FF FF FF"), 8);
  Reader->ReadReaderDetails();
  EXPECT_EQ(Reader->VendorName(), std::u16string(256, u'A'));
  EXPECT_EQ(Access::VendorIFDVersion(*Reader), 0x02150000u);
}

// A driver-version answer shorter than 8 bytes sets the fields it covers; the others keep the
// values of the read before.
TEST_F(ReaderTest, ShortDriverVersionAnswerLeavesUncoveredFields) {
  const TBytes Full = Hex("00 00 00 00 01 02 03 04 00 00 00 00");
  const TBytes Other = Hex("00 00 00 00 09 08 07 06 00 00 00 00");
  for (std::int64_t Returned = 0; Returned <= 8; ++Returned) {
    SCOPED_TRACE(Returned);
    World.SetControlAnswer(kName, kDriverVersionCode, Full);
    Reader->ReadReaderDetails();
    World.SetControlAnswer(kName, kDriverVersionCode, Other, SCARD_S_SUCCESS, Returned);
    Reader->ReadReaderDetails();
    EXPECT_EQ(Reader->DrvMajor(), Returned > 4 ? 9 : 1);
    EXPECT_EQ(Reader->DrvMinor(), Returned > 5 ? 8 : 2);
    EXPECT_EQ(Reader->FirmwareMajor(), Returned > 6 ? 7 : 3);
    EXPECT_EQ(Reader->FirmwareMinor(), Returned > 7 ? 6 : 4);
  }
}

}  // namespace
}  // namespace kx::test
