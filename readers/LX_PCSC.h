// Reader management: the reader manager, the monitor thread that watches the reader set and
// paces the card polling, and the reader object that tracks the card in one reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "events/LX_Events.h"
#include "pcsc/LX_PCSCDef.h"
#include "pcsc/LX_PCSCRaw.h"
#include "platform/messageloop.h"
#include "platform/method.h"
#include "platform/thread.h"
#include "tools/LX_Tools.h"

namespace kx {

enum TCardState : std::uint8_t {
  csUnknown = 0,
  csExclusive = 1,
  csShared = 2,
  csAvailable = 3,
  csBadCard = 4,
  csNoCard = 5,
};

class TPCSCReader;
class TPCSC;
using TOnPCSCReaderEvent = TMethod<void(TPCSCReader *PCSCReader)>;

// One reader and the card in it. Host thread only.
class TPCSCReader : public TObject {
 public:
  TPCSCReader(const std::u16string &AReaderName, TPCSCRaw *PCSCRaw);
  ~TPCSCReader() override;
  TPCSCReader(const TPCSCReader &) = delete;
  TPCSCReader &operator=(const TPCSCReader &) = delete;

  void CheckCardState();
  TPcscResult Connect(std::uint32_t ShareMode);
  TPcscResult Disconnect(std::uint32_t Disposition);
  TPcscResult ResetCard(bool WarmReset);
  TPcscResult BeginTransaction();
  TPcscResult EndTransaction();
  TPcscResult TransmitSW(const TBytes &DataIn, TBytes &DataOut, std::uint16_t &SW12);
  TPcscResult Transmit(const TBytes &DataIn, TBytes &DataOut);
  TPcscResult TransmitAsString(const std::u16string &DataIn, TBytes &DataOut);
  TPcscResult TransmitAsStringSW(const std::u16string &DataIn, TBytes &DataOut, std::uint16_t &SW12);
  TPcscResult IOCTL(std::uint32_t IOCtlCode, const TBytes &DataIn, TBytes &DataOut);
  TPcscResult IOCTLString(std::uint32_t IOCtlCode, const std::u16string &DataIn, TBytes &DataOut);
  // Vendor name, display name, versions and serial number over a direct connection.
  void ReadReaderDetails();

  const std::u16string &ReaderName() const { return FReaderName; }
  TCardState CardState() const { return FCardState; }
  const TBytes &ATR() const { return FATR; }
  std::u16string ATRasString() const;
  TPcscProtocol Protocol() const { return FProtocolType; }
  TPcscHandle CardHandle() const { return FCardHandle; }
  TOnPCSCReaderEvent OnCardStateChanged() const { return FOnCardStateChanged; }
  void SetOnCardStateChanged(TOnPCSCReaderEvent Value) { FOnCardStateChanged = Value; }
  const std::u16string &VendorName() const { return FVendorName; }
  const std::u16string &DisplayName() const { return FDisplayName; }
  std::int32_t DrvMajor() const { return FDrvMajor; }
  std::int32_t DrvMinor() const { return FDrvMinor; }
  std::int32_t FirmwareMajor() const { return FIFDMajor; }
  std::int32_t FirmwareMinor() const { return FIFDMinor; }

 private:
  friend class TPCSC;

  TPcscResult InternalTransmit(const std::uint8_t *SendBuffer, std::uint32_t SendLength, std::uint8_t *RecvBuffer,
                               std::uint32_t &RecvLength, std::uint16_t &SW);
  // One exchange received straight into DataOut, cut to the whole answer; empty on failure.
  TPcscResult Exchange(const TBytes &DataIn, TBytes &DataOut, std::uint16_t &SW);
  TPcscResult InternalIOCTL(std::uint32_t Code, const std::uint8_t *InBuffer, std::uint32_t InSize,
                            std::uint8_t *OutBuffer, std::uint32_t &BytesReturned);
  bool ReadAttribDWord(std::uint32_t AttrId, std::uint32_t &Value);
  bool ReadAttribString(std::uint32_t AttrId, std::u16string &Value);
  void ClearCardInfo();

  TOnPCSCReaderEvent FOnCardStateChanged;
  TPCSCRaw *FPCSCRaw;
  std::u16string FReaderName;
  TPcscText FPcscReaderName;  // FReaderName in the resource manager's text form
  TCardState FCardState = csUnknown;
  TPcscHandle FCardHandle = NO_HANDLE;
  TPcscProtocol FProtocolType = prNC;
  TPcscHandle FPCSCDeviceContext = 0;
  std::u16string FVendorName;
  std::u16string FDisplayName;
  std::uint32_t FVendorIFDVersion = 0;
  std::int32_t FIFDMajor = 0;
  std::int32_t FIFDMinor = 0;
  std::int32_t FDrvMajor = 0;
  std::int32_t FDrvMinor = 0;
  std::u16string FSerial;
  bool FValidCard = false;
  TBytes FATR;
  bool FDirectMode = false;
};

// The monitor thread: watches the plug-and-play pseudo-reader about every 100 ms and hands
// the manager's reader-list and card-polling handlers over to the host thread.
class TReaderListThread : public platform::TThread {
 public:
  TReaderListThread(TPCSCRaw *PCSCRaw, platform::THandOver HandOver);
  ~TReaderListThread() override;

  TThreadMethod OnReaderListChanged() const { return FOnReaderListChanged; }
  void SetOnReaderListChanged(TThreadMethod Value) { FOnReaderListChanged = Value; }
  TThreadMethod OnTimer() const { return FOnTimer; }
  void SetOnTimer(TThreadMethod Value) { FOnTimer = Value; }

 protected:
  void Execute() override;

 private:
  TPCSCRaw *FPCSCRaw;
  TPcscHandle FPCSCDeviceContext = 0;
  TSCardReaderStateA FReaderState{};
  TThreadMethod FOnTimer;
  TThreadMethod FOnReaderListChanged;
  platform::THandOver FHandOver;
};

using TReaderList = std::vector<std::pair<std::u16string, std::unique_ptr<TPCSCReader>>>;

// The reader manager. Host thread only, but for what the monitor thread shares (the binding).
class TPCSC : public TObject {
 public:
  TPCSC();
  ~TPCSC() override;
  TPCSC(const TPCSC &) = delete;
  TPCSC &operator=(const TPCSC &) = delete;

  void Start();
  void ProcessEvent();
  TPCSCReader *GetPCSCReader(const std::u16string &ReaderName) const;

  bool Valid() const { return FValid; }
  const TReaderList &ReaderList() const { return FReaderList; }
  bool GetReaderDetails() const { return FGetReaderDetails; }
  void SetGetReaderDetails(bool Value) { FGetReaderDetails = Value; }
  TOnReaderEvent OnReaderFound() const { return FOnReaderFound; }
  void SetOnReaderFound(TOnReaderEvent Value) { FOnReaderFound = Value; }
  TOnReaderEvent OnReaderRemoved() const { return FOnReaderRemoved; }
  void SetOnReaderRemoved(TOnReaderEvent Value) { FOnReaderRemoved = Value; }
  TOnReaderEvent OnCardStateChanged() const { return FOnCardStateChanged; }
  void SetOnCardStateChanged(TOnReaderEvent Value) { FOnCardStateChanged = Value; }
  TOnCardInsertEvent OnCardInserted() const { return FOnCardInserted; }
  void SetOnCardInserted(TOnCardInsertEvent Value) { FOnCardInserted = Value; }
  TOnReaderEvent OnCardRemoved() const { return FOnCardRemoved; }
  void SetOnCardRemoved(TOnReaderEvent Value) { FOnCardRemoved = Value; }
  TOnReaderEvent OnCardError() const { return FOnCardError; }
  void SetOnCardError(TOnReaderEvent Value) { FOnCardError = Value; }

 private:
  TPcscResult InitContext();
  // Handlers the monitor thread hands over.
  void ReaderListChanged();
  void CheckCards();
  void UpdateReaderList();
  void ListReaders(TStringList &List);
  void ReaderCardStateChanged(TPCSCReader *Reader);
  // Adapters from the queue's delivery slots to the host-facing slots.
  void EventListCardInsert(const std::u16string &ReaderName, const std::u16string &ATR);
  void EventListCardRemove(const std::u16string &ReaderName);
  void EventListCardError(const std::u16string &ReaderName);
  void EventListReaderFound(const std::u16string &ReaderName);
  void EventListReaderRemoved(const std::u16string &ReaderName);

  TOnReaderEvent FOnReaderFoundAsync;
  TOnReaderEvent FOnReaderRemovedAsync;
  TOnCardInsertEvent FOnCardInsertedAsync;
  TOnReaderEvent FOnCardRemovedAsync;
  TOnReaderEvent FOnCardErrorAsync;
  TOnReaderEvent FOnCardStateChanged;
  TOnReaderEvent FOnReaderFound;
  TOnReaderEvent FOnReaderRemoved;
  TOnCardInsertEvent FOnCardInserted;
  TOnReaderEvent FOnCardRemoved;
  TOnReaderEvent FOnCardError;
  bool FValid = false;
  TReaderList FReaderList;
  TPcscHandle FPCSCDeviceContext = NO_HANDLE;
  std::unique_ptr<TPCSCRaw> FPCSCRaw;
  TReaderListThread *FReaderListThread = nullptr;  // frees itself once started
  bool FGetReaderDetails = true;
  std::unique_ptr<TPCSCEventList> FPCSCEventList;
};

}  // namespace kx
