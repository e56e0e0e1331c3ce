// The run-time binding to the resource manager. Nothing links against the resource manager's
// library: it is loaded by name, and every call goes through a wrapper that answers
// SCARD_E_UNSUPPORTED_FEATURE when the library or the function is missing. The wrappers only
// read the binding's fields, so the host thread and the monitor thread call them at once.
#pragma once

#include <cstdint>
#include <string>

#include "pcsc/LX_PCSCDef.h"

namespace kx {

class TPCSCRaw {
 public:
  // LibraryName: the resource manager's library; tests name a fake of their own.
  explicit TPCSCRaw(const char *LibraryName = PCSC_LIBRARY_NAME);
  virtual ~TPCSCRaw();
  TPCSCRaw(const TPCSCRaw &) = delete;
  TPCSCRaw &operator=(const TPCSCRaw &) = delete;

  bool Initialize();
  bool Shutdown();

  bool Valid() const { return FValid; }
  std::uintptr_t hWinSCard() const { return FhWinSCard; }

  TPcscResult SCardBeginTransaction(TPcscHandle hContext) const;
  TPcscResult SCardCancel(TPcscHandle hContext) const;
  TPcscResult SCardConnect(TPcscHandle hContext, const TPcscChar *pReader, TPcscDword ShareMode,
                           TPcscDword PreferredProtocols, TPcscHandle *CardHandle, TPcscDword *ActiveProtocol) const;
  TPcscResult SCardControl(TPcscHandle hContext, TPcscDword IoCtl, const void *pInBuffer, TPcscDword SizeInBuffer,
                           void *pOutBuffer, TPcscDword SizeOutBuffer, TPcscDword *BytesRet) const;
  TPcscResult SCardDisconnect(TPcscHandle hContext, TPcscDword Disposition) const;
  TPcscResult SCardEndTransaction(TPcscHandle hContext, TPcscDword Disposition) const;
  TPcscResult SCardEstablishContext(TPcscDword Scope, const void *pReserved1, const void *pReserved2,
                                    TPcscHandle *hContext) const;
  TPcscResult SCardFreeMemory(TPcscHandle hContext, const void *pMem) const;
  TPcscResult SCardGetAttrib(TPcscHandle hCard, TPcscDword AttrId, std::uint8_t *pAttr, TPcscDword *SizeAttr) const;
  TPcscResult SCardGetProviderId(TPcscHandle hContext, const TPcscChar *pCard, TPcscGuid *GuidProviderId) const;
  TPcscResult SCardGetStatusChange(TPcscHandle hContext, TPcscDword Timeout, PSCardReaderStateA pReaderStates,
                                   TPcscDword ReadersStatesCount) const;
  TPcscResult SCardListReaders(TPcscHandle hContext, const TPcscChar *pGroups, TPcscChar *pReaders,
                               TPcscDword *SizeReaders) const;
  TPcscResult SCardListCards(TPcscHandle hContext, const std::uint8_t *pAtr, const TPcscGuid *pGuidInterfaces,
                             TPcscDword GuidInterfacesCount, TPcscChar *pCards, TPcscDword *SizeCards) const;
  TPcscResult SCardListInterfaces(TPcscHandle hContext, const TPcscChar *pCard, TPcscGuid *pGuidInterfaces,
                                  TPcscDword *GuidInterfacesCount) const;
  TPcscResult SCardListReaderGroups(TPcscHandle hContext, TPcscChar *pGroups, TPcscDword *SizeGroups) const;
  TPcscResult SCardLocateCards(TPcscHandle hContext, const TPcscChar *pCards, PSCardReaderStateA pReaderStates,
                               TPcscDword ReaderStatesCount) const;
  TPcscResult SCardReconnect(TPcscHandle hCard, TPcscDword ShareMode, TPcscDword PreferredProtocols,
                             TPcscDword dwInitialization, TPcscDword *ActiveProtocol) const;
  TPcscResult SCardReleaseContext(TPcscHandle hContext) const;
  TPcscResult SCardTransmit(TPcscHandle hCard, const TSCardIoRequest *PioSendPci, const std::uint8_t *SendBuffer,
                            TPcscDword SizeSendBuffer, TSCardIoRequest *PioRecvPci, std::uint8_t *RecvBuffer,
                            TPcscDword *SizeRecvBuffer) const;
  TPcscResult SCardSetAttrib(TPcscHandle hCard, TPcscDword AttrId, const std::uint8_t *pAttr, TPcscDword AttrLen) const;
  TPcscResult SCardStatus(TPcscHandle hCard, TPcscChar *pReaderNames, TPcscDword *SizeReaderNames, TPcscDword *State,
                          TPcscDword *Protocol, std::uint8_t *pAtr, TPcscDword *AtrLen) const;
  TPcscResult SCardIsValidContext(TPcscHandle hContext) const;

  // The device control code of driver function Code.
  std::uint32_t SCardCTLCode(std::uint32_t Code) const;

 private:
  static std::uint32_t CTLCode(std::uint32_t DeviceType, std::uint32_t Function, std::uint32_t Method,
                               std::uint32_t Access);

  std::string FLibraryName;
  bool FValid = false;
  std::uintptr_t FhWinSCard = 0;
  TSCardBeginTransaction FSCardBeginTransaction = nullptr;
  TSCardCancel FSCardCancel = nullptr;
  TSCardConnect FSCardConnect = nullptr;
  TSCardControl FSCardControl = nullptr;
  TSCardDisconnect FSCardDisconnect = nullptr;
  TSCardEndTransaction FSCardEndTransaction = nullptr;
  TSCardEstablishContext FSCardEstablishContext = nullptr;
  TSCardFreeMemory FSCardFreeMemory = nullptr;
  TSCardGetAttrib FSCardGetAttrib = nullptr;
  TSCardGetProviderId FSCardGetProviderId = nullptr;
  TSCardGetStatusChange FSCardGetStatusChange = nullptr;
  TSCardListReaders FSCardListReaders = nullptr;
  TSCardListCards FSCardListCards = nullptr;
  TSCardListInterfaces FSCardListInterfaces = nullptr;
  TSCardListReaderGroups FSCardListReaderGroups = nullptr;
  TSCardLocateCards FSCardLocateCards = nullptr;
  TSCardReconnect FSCardReconnect = nullptr;
  TSCardReleaseContext FSCardReleaseContext = nullptr;
  TSCardTransmit FSCardTransmit = nullptr;
  TSCardSetAttrib FSCardSetAttrib = nullptr;
  TSCardStatus FSCardStatus = nullptr;
  TSCardIsValidContext FSCardIsValidContext = nullptr;
};

}  // namespace kx
