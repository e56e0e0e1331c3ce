// The reader object: one reader, the card in it, exchanges and control requests with it, and
// the reader's details.
//
// Whatever the resource manager reports, nothing here reads or writes outside a buffer: ATR,
// received, returned and attribute lengths are checked against the buffer they refer to.
#include <algorithm>
#include <cstring>
#include <utility>

#include "readers/LX_PCSC.h"

namespace kx {

namespace {

// The upper 16 bits of a reader's event state: its count of card insertions and removals.
constexpr TPcscDword EVENT_COUNT_MASK = 0xFFFF0000;

// Decimal digits of a version byte, one per 4-bit group; a group above 9 counts with its value.
std::int32_t BcdByte(std::uint32_t Byte) { return static_cast<std::int32_t>(10 * ((Byte >> 4) & 0xF) + (Byte & 0xF)); }

// A single-byte attribute text. A resource manager whose own text is single-byte (pcsc-lite)
// gives it in that form (UTF-8); a wide-character one gives it in the ANSI code page, which is
// read here as Latin-1 (ASCII below 128).
std::u16string SingleByteText(const std::uint8_t *Bytes, std::size_t Count) {
  if constexpr (sizeof(TPcscChar) == 1) {
    return FromPcscText(reinterpret_cast<const TPcscChar *>(Bytes), Count);
  } else {
    return std::u16string(Bytes, Bytes + Count);
  }
}

// The member for an active protocol the resource manager reports; Other for any other value.
TPcscProtocol ProtocolOf(TPcscDword ActiveProtocol, TPcscProtocol Other) {
  if (ActiveProtocol == SCARD_PROTOCOL_T0) return prT0;
  if (ActiveProtocol == SCARD_PROTOCOL_T1) return prT1;
  if (ActiveProtocol == SCARD_PROTOCOL_RAW) return prRaw;
  return Other;
}

}  // namespace

TPCSCReader::TPCSCReader(TReaderName AReaderName, TPCSCRaw *PCSCRaw)
    : FPCSCRaw(PCSCRaw), FReaderName(std::move(AReaderName)), FDisplayName(FReaderName.Text) {
  FContextResult = EstablishContext();
  ClearCardInfo();
}

TPcscResult TPCSCReader::EstablishContext() {
  TPcscResult Result = FPCSCRaw->SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &FPCSCDeviceContext);
  if (Result != SCARD_S_SUCCESS)
    Result = FPCSCRaw->SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &FPCSCDeviceContext);
  if (Result != SCARD_S_SUCCESS) FPCSCDeviceContext = 0;  // whatever a refusal left there is no context
  return Result;
}

// An open connection is left to end with the context it was opened under.
TPCSCReader::~TPCSCReader() {
  if (FPCSCDeviceContext != 0) FPCSCRaw->SCardReleaseContext(FPCSCDeviceContext);
}

void TPCSCReader::ClearCardInfo() {
  FATR.clear();
  FValidCard = false;
  FReadFailures = 0;
}

std::u16string TPCSCReader::ATRasString() const {
  std::u16string Text = BytesToHexString(FATR);
  std::erase(Text, u' ');
  return Text;
}

void TPCSCReader::CheckCardState() {
  TSCardReaderStateA State{};
  State.szReader = FReaderName.Pcsc.c_str();
  State.dwCurrentState = SCARD_STATE_UNAWARE;
  if (FPCSCRaw->SCardGetStatusChange(FPCSCDeviceContext, CARD_QUERY_TIMEOUT_MS, &State, 1) != SCARD_S_SUCCESS) return;
  CheckCardState(State);
}

void TPCSCReader::CheckCardState(const TSCardReaderStateA &State) {
  const TPcscDword Event = State.dwEventState;
  // A reader the resource manager no longer knows says nothing of its card; the reconciliation
  // that follows removes it. An unavailable one leaves the state as it was.
  if (Event & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE | SCARD_STATE_UNAVAILABLE)) return;
  // A card given up as unreadable stays a bad card for as long as it lies there.
  if (FUnreadable) {
    if ((Event & SCARD_STATE_PRESENT) && !((FEventState ^ Event) & EVENT_COUNT_MASK)) return;
    FUnreadable = false;
  }
  // A card that is present, not mute and without an ATR has not been read by the resource manager
  // yet (pcsc-lite reports a card put back at once so, with the count of the one before): it
  // reports the card again once it has.
  if ((Event & SCARD_STATE_PRESENT) && !(Event & SCARD_STATE_MUTE) && State.cbAtr == 0) return;
  TCardState NewState;
  if (!(Event & SCARD_STATE_PRESENT))
    NewState = (Event & SCARD_STATE_EMPTY) ? csNoCard : (State.cbAtr == 0 ? csBadCard : csUnknown);
  else if (Event & SCARD_STATE_EXCLUSIVE)
    NewState = csExclusive;
  else if (Event & SCARD_STATE_INUSE)
    NewState = csShared;
  else if (Event & SCARD_STATE_MUTE)
    NewState = csBadCard;
  else
    NewState = csAvailable;

  // The upper word counts the reader's card insertions and removals: a new count with a card
  // before and after means the card was taken away and one placed again between two looks,
  // whatever the states read. That is reported as what it was, the removal, then the new card.
  // pcsc-lite shows a card placed a moment before it counts it: a look may find the card with the
  // count one short, and a later look brings that count, which is no swap. As each change of
  // presence counts one, a look owes one for its card when its count since the last look (less
  // what that one owed) is odd with the presence unchanged, or even with it changed. The first
  // look owes none: a card lying there when the service started has no count.
  const TPcscDword Before = FEventState;
  FEventState = Event;
  const bool WasPresent = (Before & SCARD_STATE_PRESENT) != 0;
  const bool IsPresent = (Event & SCARD_STATE_PRESENT) != 0;
  const int Counted = static_cast<std::uint16_t>((Event >> 16) - (Before >> 16)) - (FCountOwed ? 1 : 0);
  FCountOwed = IsPresent && Before != SCARD_STATE_UNAWARE && (Counted + (WasPresent ? 0 : 1)) % 2 != 0;
  const bool Swapped = WasPresent && IsPresent && Counted > 0;
  if (Swapped) EnterCardState(csNoCard, State);
  EnterCardState(NewState, State);
}

void TPCSCReader::EnterCardState(TCardState NewState, const TSCardReaderStateA &State) {
  if (NewState == FCardState) return;
  FCardState = NewState;
  // Exclusive use keeps us out; shared use by anyone, our own connection included, changes
  // nothing for a card already offered, and neither does its end: a card is offered once for
  // as long as it lies there. A card first seen in shared use is offered like an available
  // one: shared mode lets us connect too.
  if (NewState == csExclusive || ((NewState == csShared || NewState == csAvailable) && FValidCard)) return;

  if (NewState == csNoCard || NewState == csBadCard) {
    LoseCard(NewState);
    return;
  }
  ClearCardInfo();
  if (NewState == csAvailable || NewState == csShared) {
    // A connection still recorded belongs to a card before this one (a card we are connected
    // to reads as in use): its handle is dead.
    Disconnect(SCARD_LEAVE_CARD);
    FATR.assign(State.rgbAtr, State.rgbAtr + std::min<std::size_t>(State.cbAtr, MAX_ATR_SIZE));
    FValidCard = true;
  }
  if (FOnCardStateChanged) FOnCardStateChanged(this);
}

void TPCSCReader::CardGone() {
  if (FCardState == csNoCard || FCardState == csUnknown) return;
  LoseCard(csNoCard);
}

void TPCSCReader::CardUnreadable() {
  FUnreadable = true;
  LoseCard(csBadCard);
}

void TPCSCReader::LoseCard(TCardState NewState) {
  FCardState = NewState;
  ClearCardInfo();
  bool Lent = false;
  if (const auto Read = std::exchange(FRead, nullptr)) {
    const std::lock_guard Lock(Read->Mutex);
    Lent = !Read->Done;
    Read->Abandoned = Lent;
  }
  if (!Lent) Disconnect(SCARD_UNPOWER_CARD);
  if (FOnCardStateChanged) FOnCardStateChanged(this);
}

TPcscResult TPCSCReader::Connect(std::uint32_t ShareMode) {
  if (FCardHandle != NO_HANDLE) return SCARD_S_SUCCESS;

  const bool Direct = ShareMode == SCARD_SHARE_DIRECT;
  TPcscDword ActiveProtocol = 0;
  const TPcscResult Result =
      FPCSCRaw->SCardConnect(FPCSCDeviceContext, FReaderName.Pcsc.c_str(), ShareMode,
                             Direct ? SCARD_PROTOCOL_UNDEFINED : SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &FCardHandle,
                             &ActiveProtocol);
  if (Result != SCARD_S_SUCCESS) {
    FCardHandle = NO_HANDLE;
    return Result;
  }
  FDirectMode = Direct;
  // A direct connection without a protocol counts as raw; FDirectMode tells it is direct.
  FProtocolType = ProtocolOf(ActiveProtocol, Direct ? prRaw : prNC);
  return SCARD_S_SUCCESS;
}

TPcscResult TPCSCReader::Disconnect(std::uint32_t Disposition) {
  if (FCardHandle == NO_HANDLE) return SCARD_S_SUCCESS;
  const TPcscResult Result = FPCSCRaw->SCardDisconnect(FCardHandle, Disposition);
  // The handle is of no use whatever the resource manager answered.
  FProtocolType = prNC;
  FCardHandle = NO_HANDLE;
  return Result;
}

TPcscResult TPCSCReader::ResetCard(bool WarmReset) {
  TPcscDword Preferred;
  switch (FProtocolType) {
    case prT0: Preferred = SCARD_PROTOCOL_T0; break;
    case prT1: Preferred = SCARD_PROTOCOL_T1; break;
    case prRaw: Preferred = SCARD_PROTOCOL_RAW; break;
    default: return SCARD_E_INVALID_PARAMETER;
  }
  TPcscDword ActiveProtocol = 0;
  const TPcscResult Result = FPCSCRaw->SCardReconnect(FCardHandle, SCARD_SHARE_SHARED, Preferred,
                                                      WarmReset ? SCARD_RESET_CARD : SCARD_UNPOWER_CARD,
                                                      &ActiveProtocol);
  if (Result != SCARD_S_SUCCESS) return Result;
  FProtocolType = ProtocolOf(ActiveProtocol, FProtocolType);
  return SCARD_S_SUCCESS;
}

TPcscResult TPCSCReader::BeginTransaction() { return FPCSCRaw->SCardBeginTransaction(FCardHandle); }

TPcscResult TPCSCReader::EndTransaction() { return FPCSCRaw->SCardEndTransaction(FCardHandle, SCARD_LEAVE_CARD); }

TPcscResult TPCSCReader::InternalTransmit(const std::uint8_t *SendBuffer, std::uint32_t SendLength,
                                          std::uint8_t *RecvBuffer, std::uint32_t &RecvLength, std::uint16_t &SW) {
  SW = 0;
  const TSCardIoRequest *SendPci;
  if (FProtocolType == prT0)
    SendPci = &SCARD_PCI_T0;
  else if (FProtocolType == prT1)
    SendPci = &SCARD_PCI_T1;
  else
    return SCARD_E_INVALID_PARAMETER;

  TPcscDword Length = RecvLength;
  const TPcscResult Result =
      FPCSCRaw->SCardTransmit(FCardHandle, SendPci, SendBuffer, SendLength, nullptr, RecvBuffer, &Length);
  // A length beyond the capacity is no answer the buffer holds: success becomes a failure.
  if (Length > RecvLength) {
    RecvLength = 0;
    return Result == SCARD_S_SUCCESS ? SCARD_E_INSUFFICIENT_BUFFER : Result;
  }
  RecvLength = static_cast<std::uint32_t>(Length);
  if (Result == SCARD_S_SUCCESS && RecvLength >= 2)
    SW = static_cast<std::uint16_t>(256 * RecvBuffer[RecvLength - 2] + RecvBuffer[RecvLength - 1]);
  return Result;
}

TPcscResult TPCSCReader::Exchange(const TBytes &DataIn, TBytes &DataOut, std::uint16_t &SW) {
  DataOut.clear();
  DataOut.resize(TRANSMIT_BUFFER_SIZE);
  std::uint32_t Length = TRANSMIT_BUFFER_SIZE;
  const TPcscResult Result = InternalTransmit(DataIn.empty() ? nullptr : DataIn.data(),
                                              static_cast<std::uint32_t>(DataIn.size()), DataOut.data(), Length, SW);
  DataOut.resize(Result == SCARD_S_SUCCESS ? Length : 0);
  return Result;
}

TPcscResult TPCSCReader::Transmit(const TBytes &DataIn, TBytes &DataOut) {
  std::uint16_t SW;
  return Exchange(DataIn, DataOut, SW);
}

TPcscResult TPCSCReader::TransmitSW(const TBytes &DataIn, TBytes &DataOut, std::uint16_t &SW12) {
  const TPcscResult Result = Exchange(DataIn, DataOut, SW12);
  DataOut.resize(DataOut.size() < 2 ? 0 : DataOut.size() - 2);
  return Result;
}

TPcscResult TPCSCReader::TransmitAsString(const std::u16string &DataIn, TBytes &DataOut) {
  return Transmit(HexStringToBytes(DataIn), DataOut);
}

TPcscResult TPCSCReader::TransmitAsStringSW(const std::u16string &DataIn, TBytes &DataOut, std::uint16_t &SW12) {
  return TransmitSW(HexStringToBytes(DataIn), DataOut, SW12);
}

TPcscResult TPCSCReader::InternalIOCTL(std::uint32_t Code, const std::uint8_t *InBuffer, std::uint32_t InSize,
                                       std::uint8_t *OutBuffer, std::uint32_t &BytesReturned) {
  TPcscDword Returned = 0;
  const TPcscResult Result = FPCSCRaw->SCardControl(FCardHandle, FPCSCRaw->SCardCTLCode(Code), InBuffer, InSize,
                                                    OutBuffer, BytesReturned, &Returned);
  // A count beyond the capacity is cut to what the buffer holds.
  BytesReturned = static_cast<std::uint32_t>(std::min<TPcscDword>(Returned, BytesReturned));
  return Result;
}

TPcscResult TPCSCReader::IOCTL(std::uint32_t IOCtlCode, const TBytes &DataIn, TBytes &DataOut) {
  DataOut.clear();
  DataOut.resize(IOCTL_BUFFER_SIZE);
  std::uint32_t Returned = IOCTL_BUFFER_SIZE;
  const TPcscResult Result = InternalIOCTL(IOCtlCode, DataIn.empty() ? nullptr : DataIn.data(),
                                           static_cast<std::uint32_t>(DataIn.size()), DataOut.data(), Returned);
  DataOut.resize(Result == SCARD_S_SUCCESS ? Returned : 0);
  return Result;
}

TPcscResult TPCSCReader::IOCTLString(std::uint32_t IOCtlCode, const std::u16string &DataIn, TBytes &DataOut) {
  return IOCTL(IOCtlCode, HexStringToBytes(DataIn), DataOut);
}

bool TPCSCReader::ReadAttribDWord(std::uint32_t AttrId, std::uint32_t &Value) {
  Value = 0;
  if (FCardHandle == NO_HANDLE) return false;
  // Received byte by byte, so a shorter value leaves the upper bytes 0.
  std::uint8_t Buffer[ATTR_DWORD_SIZE] = {};
  TPcscDword Length = ATTR_DWORD_SIZE;
  if (FPCSCRaw->SCardGetAttrib(FCardHandle, AttrId, Buffer, &Length) != SCARD_S_SUCCESS) return false;
  std::memcpy(&Value, Buffer, sizeof(Value));
  return true;
}

bool TPCSCReader::ReadAttribString(std::uint32_t AttrId, std::u16string &Value) {
  Value.clear();
  if (FCardHandle == NO_HANDLE) return false;
  std::uint8_t Buffer[ATTR_TEXT_SIZE] = {};
  TPcscDword Length = ATTR_TEXT_SIZE;
  if (FPCSCRaw->SCardGetAttrib(FCardHandle, AttrId, Buffer, &Length) != SCARD_S_SUCCESS) return false;
  std::uint8_t *const End = Buffer + std::min<TPcscDword>(Length, ATTR_TEXT_SIZE);
  Value = SingleByteText(Buffer, std::find(Buffer, End, 0) - Buffer);
  return true;
}

void TPCSCReader::ReadReaderDetails() {
  if (Connect(SCARD_SHARE_DIRECT) != SCARD_S_SUCCESS) return;

  ReadAttribString(SCARD_ATTR_VENDOR_NAME, FVendorName);
  ReadAttribString(SCARD_ATTR_DEVICE_FRIENDLY_NAME_A, FDisplayName);
  if (FDisplayName.empty()) FDisplayName = FReaderName.Text;

  // Bytes 4 to 7 of the driver's answer; a short answer leaves the fields it does not reach.
  std::uint8_t Version[DRIVER_VERSION_BUFFER_SIZE] = {};
  std::uint32_t Returned = DRIVER_VERSION_BUFFER_SIZE;
  if (InternalIOCTL(DRIVER_VERSION_FUNCTION, nullptr, 0, Version, Returned) == SCARD_S_SUCCESS) {
    std::int32_t *const Fields[] = {&FDrvMajor, &FDrvMinor, &FIFDMajor, &FIFDMinor};
    for (std::uint32_t i = 0; i < 4 && 4 + i < Returned; ++i) *Fields[i] = Version[4 + i];
  }

  if (ReadAttribDWord(SCARD_ATTR_VENDOR_IFD_VERSION, FVendorIFDVersion)) {
    FIFDMajor = BcdByte(FVendorIFDVersion >> 24);
    FIFDMinor = BcdByte(FVendorIFDVersion >> 16);
  }

  ReadAttribString(SCARD_ATTR_VENDOR_IFD_SERIAL_NO, FSerial);
  Disconnect(SCARD_LEAVE_CARD);
}

}  // namespace kx
