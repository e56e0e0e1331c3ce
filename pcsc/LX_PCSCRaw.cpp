#include "pcsc/LX_PCSCRaw.h"

#include <cstring>

#include "platform/library.h"

namespace kx {

namespace {

// Calls Fn when the binding is valid and the function was found; the resource manager's result
// goes back unchanged, as the 32-bit code it is.
template <typename TFn, typename... TArgs>
TPcscResult Forward(bool Valid, TFn Fn, TArgs... Args) {
  if (!Valid || Fn == nullptr) return SCARD_E_UNSUPPORTED_FEATURE;
  return static_cast<TPcscResult>(Fn(Args...));
}

}  // namespace

TPCSCRaw::TPCSCRaw(const char *LibraryName) : FLibraryName(LibraryName) {}

TPCSCRaw::~TPCSCRaw() {
  if (FValid) Shutdown();
}

bool TPCSCRaw::Initialize() {
  if (FValid) return true;  // already loaded: a second load would only hold the library twice
  platform::TLibHandle Library = platform::LoadSystemLibrary(FLibraryName.c_str());
  if (Library == 0) return false;

  struct TProc {
    const char *Name;
    void *Field;  // the function-pointer field the address is stored in
    bool Required;
  };
  // In look-up order. SCardIsValidContext is never looked up: its field stays none.
  const TProc Procs[] = {
      {"SCardBeginTransaction", &FSCardBeginTransaction, false},
      {"SCardCancel", &FSCardCancel, false},
      {KX_PCSC_W("SCardConnect"), &FSCardConnect, true},
      {KX_PCSC_W("SCardGetStatusChange"), &FSCardGetStatusChange, false},
      {KX_PCSC_W("SCardListReaders"), &FSCardListReaders, true},
      {KX_PCSC_W("SCardListCards"), &FSCardListCards, false},
      {KX_PCSC_W("SCardListInterfaces"), &FSCardListInterfaces, false},
      {KX_PCSC_W("SCardGetProviderId"), &FSCardGetProviderId, false},
      {KX_PCSC_W("SCardListReaderGroups"), &FSCardListReaderGroups, false},
      {KX_PCSC_W("SCardLocateCards"), &FSCardLocateCards, false},
      {KX_PCSC_W("SCardStatus"), &FSCardStatus, true},
      {"SCardControl", &FSCardControl, true},
      {"SCardDisconnect", &FSCardDisconnect, true},
      {"SCardEndTransaction", &FSCardEndTransaction, false},
      {"SCardEstablishContext", &FSCardEstablishContext, true},
      {"SCardFreeMemory", &FSCardFreeMemory, false},
      {"SCardGetAttrib", &FSCardGetAttrib, true},
      {"SCardReconnect", &FSCardReconnect, true},
      {"SCardReleaseContext", &FSCardReleaseContext, true},
      {"SCardTransmit", &FSCardTransmit, true},
      {"SCardSetAttrib", &FSCardSetAttrib, false},
  };
  bool Valid = true;
  for (const TProc &Proc : Procs) {
    void *Address = platform::GetLibraryProc(Library, Proc.Name);
    static_assert(sizeof Address == sizeof FSCardConnect);
    std::memcpy(Proc.Field, &Address, sizeof Address);  // the field's type is the function's own
    Valid = Valid && (Address != nullptr || !Proc.Required);
  }
  FSCardIsValidContext = nullptr;

  if (!Valid) {
    platform::FreeSystemLibrary(Library);
    return false;
  }
  FValid = true;
  FhWinSCard = Library;
  return true;
}

bool TPCSCRaw::Shutdown() {
  if (!FValid) return false;
  FValid = false;
  platform::FreeSystemLibrary(FhWinSCard);
  FhWinSCard = 0;
  return true;
}

TPcscResult TPCSCRaw::SCardBeginTransaction(TPcscHandle hContext) const {
  return Forward(FValid, FSCardBeginTransaction, hContext);
}

TPcscResult TPCSCRaw::SCardCancel(TPcscHandle hContext) const { return Forward(FValid, FSCardCancel, hContext); }

TPcscResult TPCSCRaw::SCardConnect(TPcscHandle hContext, const TPcscChar *pReader, TPcscDword ShareMode,
                                   TPcscDword PreferredProtocols, TPcscHandle *CardHandle,
                                   TPcscDword *ActiveProtocol) const {
  return Forward(FValid, FSCardConnect, hContext, pReader, ShareMode, PreferredProtocols, CardHandle, ActiveProtocol);
}

TPcscResult TPCSCRaw::SCardControl(TPcscHandle hContext, TPcscDword IoCtl, const void *pInBuffer,
                                   TPcscDword SizeInBuffer, void *pOutBuffer, TPcscDword SizeOutBuffer,
                                   TPcscDword *BytesRet) const {
  return Forward(FValid, FSCardControl, hContext, IoCtl, pInBuffer, SizeInBuffer, pOutBuffer, SizeOutBuffer, BytesRet);
}

TPcscResult TPCSCRaw::SCardDisconnect(TPcscHandle hContext, TPcscDword Disposition) const {
  return Forward(FValid, FSCardDisconnect, hContext, Disposition);
}

TPcscResult TPCSCRaw::SCardEndTransaction(TPcscHandle hContext, TPcscDword Disposition) const {
  return Forward(FValid, FSCardEndTransaction, hContext, Disposition);
}

TPcscResult TPCSCRaw::SCardEstablishContext(TPcscDword Scope, const void *pReserved1, const void *pReserved2,
                                            TPcscHandle *hContext) const {
  return Forward(FValid, FSCardEstablishContext, Scope, pReserved1, pReserved2, hContext);
}

TPcscResult TPCSCRaw::SCardFreeMemory(TPcscHandle hContext, const void *pMem) const {
  return Forward(FValid, FSCardFreeMemory, hContext, pMem);
}

TPcscResult TPCSCRaw::SCardGetAttrib(TPcscHandle hCard, TPcscDword AttrId, std::uint8_t *pAttr,
                                     TPcscDword *SizeAttr) const {
  return Forward(FValid, FSCardGetAttrib, hCard, AttrId, pAttr, SizeAttr);
}

TPcscResult TPCSCRaw::SCardGetProviderId(TPcscHandle hContext, const TPcscChar *pCard,
                                         TPcscGuid *GuidProviderId) const {
  return Forward(FValid, FSCardGetProviderId, hContext, pCard, GuidProviderId);
}

TPcscResult TPCSCRaw::SCardGetStatusChange(TPcscHandle hContext, TPcscDword Timeout, PSCardReaderStateA pReaderStates,
                                           TPcscDword ReadersStatesCount) const {
  return Forward(FValid, FSCardGetStatusChange, hContext, Timeout, pReaderStates, ReadersStatesCount);
}

TPcscResult TPCSCRaw::SCardListReaders(TPcscHandle hContext, const TPcscChar *pGroups, TPcscChar *pReaders,
                                       TPcscDword *SizeReaders) const {
  return Forward(FValid, FSCardListReaders, hContext, pGroups, pReaders, SizeReaders);
}

TPcscResult TPCSCRaw::SCardListCards(TPcscHandle hContext, const std::uint8_t *pAtr, const TPcscGuid *pGuidInterfaces,
                                     TPcscDword GuidInterfacesCount, TPcscChar *pCards, TPcscDword *SizeCards) const {
  return Forward(FValid, FSCardListCards, hContext, pAtr, pGuidInterfaces, GuidInterfacesCount, pCards, SizeCards);
}

TPcscResult TPCSCRaw::SCardListInterfaces(TPcscHandle hContext, const TPcscChar *pCard, TPcscGuid *pGuidInterfaces,
                                          TPcscDword *GuidInterfacesCount) const {
  return Forward(FValid, FSCardListInterfaces, hContext, pCard, pGuidInterfaces, GuidInterfacesCount);
}

TPcscResult TPCSCRaw::SCardListReaderGroups(TPcscHandle hContext, TPcscChar *pGroups, TPcscDword *SizeGroups) const {
  return Forward(FValid, FSCardListReaderGroups, hContext, pGroups, SizeGroups);
}

TPcscResult TPCSCRaw::SCardLocateCards(TPcscHandle hContext, const TPcscChar *pCards, PSCardReaderStateA pReaderStates,
                                       TPcscDword ReaderStatesCount) const {
  return Forward(FValid, FSCardLocateCards, hContext, pCards, pReaderStates, ReaderStatesCount);
}

TPcscResult TPCSCRaw::SCardReconnect(TPcscHandle hCard, TPcscDword ShareMode, TPcscDword PreferredProtocols,
                                     TPcscDword dwInitialization, TPcscDword *ActiveProtocol) const {
  return Forward(FValid, FSCardReconnect, hCard, ShareMode, PreferredProtocols, dwInitialization, ActiveProtocol);
}

TPcscResult TPCSCRaw::SCardReleaseContext(TPcscHandle hContext) const {
  return Forward(FValid, FSCardReleaseContext, hContext);
}

TPcscResult TPCSCRaw::SCardTransmit(TPcscHandle hCard, const TSCardIoRequest *PioSendPci,
                                    const std::uint8_t *SendBuffer, TPcscDword SizeSendBuffer,
                                    TSCardIoRequest *PioRecvPci, std::uint8_t *RecvBuffer,
                                    TPcscDword *SizeRecvBuffer) const {
  return Forward(FValid, FSCardTransmit, hCard, PioSendPci, SendBuffer, SizeSendBuffer, PioRecvPci, RecvBuffer,
                 SizeRecvBuffer);
}

TPcscResult TPCSCRaw::SCardSetAttrib(TPcscHandle hCard, TPcscDword AttrId, const std::uint8_t *pAttr,
                                     TPcscDword AttrLen) const {
  return Forward(FValid, FSCardSetAttrib, hCard, AttrId, pAttr, AttrLen);
}

TPcscResult TPCSCRaw::SCardStatus(TPcscHandle hCard, TPcscChar *pReaderNames, TPcscDword *SizeReaderNames,
                                  TPcscDword *State, TPcscDword *Protocol, std::uint8_t *pAtr,
                                  TPcscDword *AtrLen) const {
  return Forward(FValid, FSCardStatus, hCard, pReaderNames, SizeReaderNames, State, Protocol, pAtr, AtrLen);
}

TPcscResult TPCSCRaw::SCardIsValidContext(TPcscHandle hContext) const {
  return Forward(FValid, FSCardIsValidContext, hContext);
}

// Each resource manager has its own formula: Windows' device control code, pcsc-lite's
// SCARD_CTL_CODE.
std::uint32_t TPCSCRaw::SCardCTLCode(std::uint32_t Code) const {
#if defined(_WIN32)
  return CTLCode(FILE_DEVICE_SMARTCARD, Code, 0, 0);
#else
  return PCSCLITE_CTL_CODE_BASE + Code;
#endif
}

std::uint32_t TPCSCRaw::CTLCode(std::uint32_t DeviceType, std::uint32_t Function, std::uint32_t Method,
                                std::uint32_t Access) {
  return (DeviceType << 16) | (Access << 14) | (Function << 2) | Method;
}

}  // namespace kx
