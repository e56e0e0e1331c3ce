// What the library needs of the PC/SC interface: the protocol enumeration, the two records,
// the protocol control records, one function-pointer type per resource-manager function, and
// every PC/SC value the library uses. All platform differences of the PC/SC API live here.
//
// Windows: winscard.dll, wide-character entry points, UTF-16 text, the records of the Windows
// SDK (the reader-state record is 56 bytes on x86).
// Linux: pcsc-lite's libpcsclite.so.1, entry points without the W suffix, UTF-8 text, and its
// own layouts: DWORD is unsigned long and LONG is long (8 bytes on x86-64 and arm64, 4 on
// armhf), handles are LONG, the ATR field is 33 bytes, and SCARD_PROTOCOL_RAW is 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

#if defined(_WIN32)
#  define KX_WINAPI __attribute__((stdcall))
using TPcscChar = char16_t;  // WCHAR
inline constexpr std::size_t MAX_ATR_SIZE = 36;
#else
#  define KX_WINAPI
using TPcscChar = char;  // UTF-8
inline constexpr std::size_t MAX_ATR_SIZE = 33;
#endif

using TPcscDword = unsigned long;  // DWORD: 32 bits on Windows, pointer-sized on pcsc-lite
using TPcscLong = long;            // LONG, the resource manager's own result type
using TPcscHandle = std::uintptr_t;  // SCARDCONTEXT, SCARDHANDLE: pointer-sized unsigned
using TPcscResult = std::uint32_t;   // every PC/SC result as the library passes it on
using TPcscText = std::basic_string<TPcscChar>;

// The reader name in the resource manager's own text form, and back. Reader names are UTF-16
// everywhere above the binding; this is the one place where they cross.
TPcscText ToPcscText(const std::u16string &Text);
// Converts Count characters, embedded NULs included (a multi-string keeps its layout).
std::u16string FromPcscText(const TPcscChar *Text, std::size_t Count);
// The non-empty names of Count characters of a multi-string, in the resource manager's own text.
std::vector<TPcscText> SplitPcscMultiString(const TPcscChar *Text, std::size_t Count);

// The standard name of a PC/SC result ("SCARD_E_NO_MEMORY"), or its code in hex ("0x8010FFFF").
std::u16string PcscResultName(TPcscResult Result);

enum TPcscProtocol : std::uint8_t { prNC = 0, prT0 = 1, prT1 = 2, prRaw = 3, prDirect = 4 };

// The platform's reader-state record: SCARD_READERSTATEW on Windows, with a UTF-16 name;
// pcsc-lite's SCARD_READERSTATE on Linux, with a UTF-8 one. The "A" is part of the record's
// established name, not a mark of the ANSI record.
struct TSCardReaderStateA {
  const TPcscChar *szReader;
  void *pvUserData;
  TPcscDword dwCurrentState;
  TPcscDword dwEventState;
  TPcscDword cbAtr;
  std::uint8_t rgbAtr[MAX_ATR_SIZE];
};
using PSCardReaderStateA = TSCardReaderStateA *;

struct TSCardIoRequest {
  TPcscDword Protocol;
  TPcscDword Size;
};
using PSCardIoRequest = TSCardIoRequest *;

#if defined(_WIN32) && defined(__i386__)
static_assert(sizeof(TSCardReaderStateA) == 56 && offsetof(TSCardReaderStateA, rgbAtr) == 20);
static_assert(sizeof(TSCardIoRequest) == 8);
#elif defined(_WIN32) && defined(__x86_64__)
static_assert(sizeof(TSCardReaderStateA) == 64 && offsetof(TSCardReaderStateA, rgbAtr) == 28);
static_assert(sizeof(TSCardIoRequest) == 8);
#elif !defined(_WIN32) && (defined(__x86_64__) || defined(__aarch64__))
static_assert(sizeof(TPcscDword) == 8 && sizeof(TPcscHandle) == 8);
static_assert(sizeof(TSCardReaderStateA) == 80 && offsetof(TSCardReaderStateA, rgbAtr) == 40);
static_assert(sizeof(TSCardIoRequest) == 16);
#elif !defined(_WIN32) && defined(__arm__)
static_assert(sizeof(TPcscDword) == 4 && sizeof(TPcscHandle) == 4);
static_assert(sizeof(TSCardReaderStateA) == 56 && offsetof(TSCardReaderStateA, rgbAtr) == 20);
static_assert(sizeof(TSCardIoRequest) == 8);
#endif

struct TPcscGuid {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

// Every resource-manager function the library knows, one a line; the function-pointer types
// below, the binding's methods, fields and look-up table (LX_PCSCRaw), and the fake resource
// manager's exports all follow from it.
//   X(name, text, look-up, parameters, arguments)
//   text: wide for the functions that take text, which Windows exports with a W suffix; plain
//         for the others.
//   look-up: Required (the binding is not valid without it), Optional, or Never (not looked
//         up: the binding answers SCARD_E_UNSUPPORTED_FEATURE).
// clang-format off
#define KX_PCSC_FUNCTIONS(X) \
  X(SCardBeginTransaction,  plain, Optional, (TPcscHandle hContext), (hContext)) \
  X(SCardCancel,            plain, Optional, (TPcscHandle hContext), (hContext)) \
  X(SCardConnect,           wide,  Required, (TPcscHandle hContext, const TPcscChar *pReader, TPcscDword ShareMode, TPcscDword PreferredProtocols, TPcscHandle *CardHandle, TPcscDword *ActiveProtocol), (hContext, pReader, ShareMode, PreferredProtocols, CardHandle, ActiveProtocol)) \
  X(SCardGetStatusChange,   wide,  Optional, (TPcscHandle hContext, TPcscDword Timeout, PSCardReaderStateA pReaderStates, TPcscDword ReaderStatesCount), (hContext, Timeout, pReaderStates, ReaderStatesCount)) \
  X(SCardListReaders,       wide,  Required, (TPcscHandle hContext, const TPcscChar *pGroups, TPcscChar *pReaders, TPcscDword *SizeReaders), (hContext, pGroups, pReaders, SizeReaders)) \
  X(SCardListCards,         wide,  Optional, (TPcscHandle hContext, const std::uint8_t *pAtr, const TPcscGuid *pGuidInterfaces, TPcscDword GuidInterfacesCount, TPcscChar *pCards, TPcscDword *SizeCards), (hContext, pAtr, pGuidInterfaces, GuidInterfacesCount, pCards, SizeCards)) \
  X(SCardListInterfaces,    wide,  Optional, (TPcscHandle hContext, const TPcscChar *pCard, TPcscGuid *pGuidInterfaces, TPcscDword *GuidInterfacesCount), (hContext, pCard, pGuidInterfaces, GuidInterfacesCount)) \
  X(SCardGetProviderId,     wide,  Optional, (TPcscHandle hContext, const TPcscChar *pCard, TPcscGuid *GuidProviderId), (hContext, pCard, GuidProviderId)) \
  X(SCardListReaderGroups,  wide,  Optional, (TPcscHandle hContext, TPcscChar *pGroups, TPcscDword *SizeGroups), (hContext, pGroups, SizeGroups)) \
  X(SCardLocateCards,       wide,  Optional, (TPcscHandle hContext, const TPcscChar *pCards, PSCardReaderStateA pReaderStates, TPcscDword ReaderStatesCount), (hContext, pCards, pReaderStates, ReaderStatesCount)) \
  X(SCardStatus,            wide,  Required, (TPcscHandle hCard, TPcscChar *pReaderNames, TPcscDword *SizeReaderNames, TPcscDword *State, TPcscDword *Protocol, std::uint8_t *pAtr, TPcscDword *AtrLen), (hCard, pReaderNames, SizeReaderNames, State, Protocol, pAtr, AtrLen)) \
  X(SCardControl,           plain, Required, (TPcscHandle hCard, TPcscDword IoCtl, const void *pInBuffer, TPcscDword SizeInBuffer, void *pOutBuffer, TPcscDword SizeOutBuffer, TPcscDword *BytesRet), (hCard, IoCtl, pInBuffer, SizeInBuffer, pOutBuffer, SizeOutBuffer, BytesRet)) \
  X(SCardDisconnect,        plain, Required, (TPcscHandle hCard, TPcscDword Disposition), (hCard, Disposition)) \
  X(SCardEndTransaction,    plain, Optional, (TPcscHandle hCard, TPcscDword Disposition), (hCard, Disposition)) \
  X(SCardEstablishContext,  plain, Required, (TPcscDword Scope, const void *pReserved1, const void *pReserved2, TPcscHandle *hContext), (Scope, pReserved1, pReserved2, hContext)) \
  X(SCardFreeMemory,        plain, Optional, (TPcscHandle hContext, const void *pMem), (hContext, pMem)) \
  X(SCardGetAttrib,         plain, Required, (TPcscHandle hCard, TPcscDword AttrId, std::uint8_t *pAttr, TPcscDword *SizeAttr), (hCard, AttrId, pAttr, SizeAttr)) \
  X(SCardReconnect,         plain, Required, (TPcscHandle hCard, TPcscDword ShareMode, TPcscDword PreferredProtocols, TPcscDword dwInitialization, TPcscDword *ActiveProtocol), (hCard, ShareMode, PreferredProtocols, dwInitialization, ActiveProtocol)) \
  X(SCardReleaseContext,    plain, Required, (TPcscHandle hContext), (hContext)) \
  X(SCardTransmit,          plain, Required, (TPcscHandle hCard, const TSCardIoRequest *PioSendPci, const std::uint8_t *pSendBuffer, TPcscDword SizeSendBuffer, TSCardIoRequest *PioRecvPci, std::uint8_t *pRecvBuffer, TPcscDword *SizeRecvBuffer), (hCard, PioSendPci, pSendBuffer, SizeSendBuffer, PioRecvPci, pRecvBuffer, SizeRecvBuffer)) \
  X(SCardSetAttrib,         plain, Optional, (TPcscHandle hCard, TPcscDword AttrId, const std::uint8_t *pAttr, TPcscDword AttrLen), (hCard, AttrId, pAttr, AttrLen)) \
  X(SCardIsValidContext,    plain, Never,    (TPcscHandle hContext), (hContext))
// clang-format on

enum class TPcscLookup : std::uint8_t { Required, Optional, Never };

// One function-pointer type per function: TSCardConnect for SCardConnect.
#define KX_PCSC_TYPE(Name, Text, Lookup, Params, Args) using T##Name = TPcscLong(KX_WINAPI *) Params;
KX_PCSC_FUNCTIONS(KX_PCSC_TYPE)
#undef KX_PCSC_TYPE

// The exported name as a string, by the list's text column.
#define KX_PCSC_NAME_plain(Name) #Name
#if defined(_WIN32)
#  define KX_PCSC_NAME_wide(Name) #Name "W"
#else
#  define KX_PCSC_NAME_wide(Name) #Name
#endif

// The library's file name.
#if defined(_WIN32)
inline constexpr const char *PCSC_LIBRARY_NAME = "winscard.dll";
#else
inline constexpr const char *PCSC_LIBRARY_NAME = "libpcsclite.so.1";
#endif

// Results.
inline constexpr TPcscResult SCARD_S_SUCCESS = 0;
inline constexpr TPcscResult SCARD_F_INTERNAL_ERROR = 0x80100001;
inline constexpr TPcscResult SCARD_E_CANCELLED = 0x80100002;
inline constexpr TPcscResult SCARD_E_INVALID_HANDLE = 0x80100003;
inline constexpr TPcscResult SCARD_E_INVALID_PARAMETER = 0x80100004;
inline constexpr TPcscResult SCARD_E_NO_MEMORY = 0x80100006;
inline constexpr TPcscResult SCARD_E_INSUFFICIENT_BUFFER = 0x80100008;
inline constexpr TPcscResult SCARD_E_UNKNOWN_READER = 0x80100009;
inline constexpr TPcscResult SCARD_E_TIMEOUT = 0x8010000A;
inline constexpr TPcscResult SCARD_E_NO_SERVICE = 0x8010001D;
inline constexpr TPcscResult SCARD_E_SERVICE_STOPPED = 0x8010001E;
inline constexpr TPcscResult SCARD_E_UNSUPPORTED_FEATURE = 0x80100022;  // the binding's own "cannot call"
inline constexpr TPcscResult SCARD_E_NO_READERS_AVAILABLE = 0x8010002E;
inline constexpr TPcscResult ERROR_INVALID_HANDLE = 6;
inline constexpr TPcscResult ERROR_BROKEN_PIPE = 109;

// Scopes, share modes, protocols, dispositions.
inline constexpr TPcscDword SCARD_SCOPE_USER = 0;
inline constexpr TPcscDword SCARD_SCOPE_SYSTEM = 2;
inline constexpr TPcscDword SCARD_SHARE_SHARED = 2;
inline constexpr TPcscDword SCARD_SHARE_DIRECT = 3;
inline constexpr TPcscDword SCARD_PROTOCOL_UNDEFINED = 0;
inline constexpr TPcscDword SCARD_PROTOCOL_T0 = 1;
inline constexpr TPcscDword SCARD_PROTOCOL_T1 = 2;
#if defined(_WIN32)
inline constexpr TPcscDword SCARD_PROTOCOL_RAW = 0x00010000;
#else
inline constexpr TPcscDword SCARD_PROTOCOL_RAW = 0x0004;
#endif
inline constexpr TPcscDword SCARD_LEAVE_CARD = 0;
inline constexpr TPcscDword SCARD_RESET_CARD = 1;
inline constexpr TPcscDword SCARD_UNPOWER_CARD = 2;

// Reader states.
inline constexpr TPcscDword SCARD_STATE_UNAWARE = 0x0000;
inline constexpr TPcscDword SCARD_STATE_IGNORE = 0x0001;
inline constexpr TPcscDword SCARD_STATE_CHANGED = 0x0002;
inline constexpr TPcscDword SCARD_STATE_UNKNOWN = 0x0004;
inline constexpr TPcscDword SCARD_STATE_UNAVAILABLE = 0x0008;
inline constexpr TPcscDword SCARD_STATE_EMPTY = 0x0010;
inline constexpr TPcscDword SCARD_STATE_PRESENT = 0x0020;
inline constexpr TPcscDword SCARD_STATE_EXCLUSIVE = 0x0080;
inline constexpr TPcscDword SCARD_STATE_INUSE = 0x0100;
inline constexpr TPcscDword SCARD_STATE_MUTE = 0x0200;

// Reader attributes.
inline constexpr TPcscDword SCARD_ATTR_VENDOR_NAME = 0x00010100;
inline constexpr TPcscDword SCARD_ATTR_VENDOR_IFD_VERSION = 0x00010102;
inline constexpr TPcscDword SCARD_ATTR_VENDOR_IFD_SERIAL_NO = 0x00010103;
inline constexpr TPcscDword SCARD_ATTR_DEVICE_FRIENDLY_NAME_A = 0x7FFF0003;

inline constexpr std::uint32_t FILE_DEVICE_SMARTCARD = 0x31;
inline constexpr std::uint32_t PCSCLITE_CTL_CODE_BASE = 0x42000000;  // pcsc-lite's SCARD_CTL_CODE(0)
// SCardCTLCode(2049): 0x00312004 on Windows, 0x42000801 on pcsc-lite.
inline constexpr std::uint32_t DRIVER_VERSION_FUNCTION = 2049;

// Sizes and timings.
inline constexpr std::size_t TRANSMIT_BUFFER_SIZE = 66000;
inline constexpr std::size_t IOCTL_BUFFER_SIZE = 264;
inline constexpr std::size_t DRIVER_VERSION_BUFFER_SIZE = 12;
inline constexpr TPcscDword ATTR_TEXT_SIZE = 256;
inline constexpr TPcscDword ATTR_DWORD_SIZE = 4;
inline constexpr TPcscDword INFINITE_TIMEOUT = 0xFFFFFFFF;
// The reader list: a buffer for 16 readers of pcsc-lite's longest names serves at once.
inline constexpr TPcscDword READER_LIST_BUFFER_LENGTH = 16 * 128 + 1;
// Records in one status query: pcsc-lite takes at most 16.
inline constexpr std::size_t STATUS_QUERY_MAX_RECORDS = 16;
inline constexpr TPcscDword CARD_QUERY_TIMEOUT_MS = 1;
// The longest reader list taken as true, in characters. pcsc-lite serves 16 readers of at most
// 128 bytes; a Windows multi-string of a few hundred names stays far below this.
inline constexpr TPcscDword MAX_READER_LIST_LENGTH = 128 * 1024;

// A reader-list size query's result: a size beyond any reader list is a failed call, not an
// allocation to attempt.
inline TPcscResult CheckedListLength(TPcscResult Result, TPcscDword Length) {
  return Result == SCARD_S_SUCCESS && Length > MAX_READER_LIST_LENGTH ? SCARD_E_NO_MEMORY : Result;
}
inline constexpr TPcscHandle NO_HANDLE = ~TPcscHandle(0);  // no card handle; context before set-up

// The plug-and-play pseudo-reader, whose state changes when readers come or go.
#if defined(_WIN32)
inline constexpr const TPcscChar *PNP_NOTIFICATION = u"\\\\?PNP?\\Notification";
#else
inline constexpr const TPcscChar *PNP_NOTIFICATION = "\\\\?PNP?\\Notification";
#endif

// Send records of a T=0 and a T=1 connection.
inline constexpr TSCardIoRequest SCARD_PCI_T0 = {SCARD_PROTOCOL_T0, sizeof(TSCardIoRequest)};
inline constexpr TSCardIoRequest SCARD_PCI_T1 = {SCARD_PROTOCOL_T1, sizeof(TSCardIoRequest)};

}  // namespace kx
