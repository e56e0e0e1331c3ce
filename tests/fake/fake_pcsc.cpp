// The fake resource manager: exports every PC/SC function the binding looks up, with the
// platform's names and types, and plays a scripted world (fake_ctl.h, fake_world.h), which
// KX_FAKE_WORLD may give from outside (fake_initial_world.cpp). One mutex guards the world, so
// the host thread and the monitor thread may call at once. A status query with nothing to report
// waits for its timeout (none with INFINITE), looking again after every call and every change of
// the world, and ends early with SCARD_E_CANCELLED when SCardCancel names its context.
//
// Variants of this library are built from the same source with some exports renamed away
// (-D<export>=FakeOmitted_<export>), so that the binding does not find them.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "pcsc/LX_PCSCDef.h"
#include "tests/fake/fake_ctl.h"

#if defined(_WIN32)
#  include <windows.h>
#  define FAKE_EXPORT extern "C" __declspec(dllexport)
#  define FAKE_W(name) name##W
#else
#  define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#  define FAKE_W(name) name
#endif

#ifndef KX_FAKE_IDENTITY
#  define KX_FAKE_IDENTITY "fake"
#endif

using namespace kx;
using namespace kx::fake;

// Each export is declared with the binding's own function-pointer type, so a signature that
// drifts from pcsc/LX_PCSCDef.h does not compile.
#define FAKE_NAME_plain(name) name
#define FAKE_NAME_wide(name) FAKE_W(name)
#define FAKE_DECLARE(Name, Text, Lookup, Params, Args) FAKE_EXPORT std::remove_pointer_t<T##Name> FAKE_NAME_##Text(Name);
KX_PCSC_FUNCTIONS(FAKE_DECLARE)

#define FAKE_DECLARE_CTL(result, name, params) FAKE_EXPORT result name params;
KX_FAKE_CTL_FUNCTIONS(FAKE_DECLARE_CTL)

namespace {

using TBytes = std::vector<std::uint8_t>;

// What the platform's resource manager answers where the two differ.
#if defined(_WIN32)
constexpr TPcscResult kUnknownControl = ERROR_INVALID_FUNCTION;
constexpr TPcscResult kAbsentAttribute = ERROR_NOT_SUPPORTED;
constexpr bool kWindowsPnp = true;  // the pseudo-reader answers with the reader count

TPcscText FromUtf8(const std::string &Text) {
  int Count = MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring Wide(static_cast<std::size_t>(Count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Wide.data(), Count);
  return TPcscText(Wide.begin(), Wide.end());
}

std::string ToUtf8(const TPcscText &Text) {
  std::wstring Wide(Text.begin(), Text.end());
  int Count = WideCharToMultiByte(CP_UTF8, 0, Wide.data(), static_cast<int>(Wide.size()), nullptr, 0, nullptr, nullptr);
  std::string Narrow(static_cast<std::size_t>(Count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Wide.data(), static_cast<int>(Wide.size()), Narrow.data(), Count, nullptr, nullptr);
  return Narrow;
}
#else
constexpr TPcscResult kUnknownControl = SCARD_E_UNSUPPORTED_FEATURE;
constexpr TPcscResult kAbsentAttribute = SCARD_E_UNSUPPORTED_FEATURE;
constexpr bool kWindowsPnp = false;  // pcsc-lite 1.9.9: a query that does not block times out

TPcscText FromUtf8(const std::string &Text) { return Text; }
std::string ToUtf8(const TPcscText &Text) { return Text; }
#endif

constexpr TPcscHandle kFirstContext = 0x1000;
constexpr TPcscHandle kFirstCard = 0x20000;
const TBytes kDefaultCardAnswer = {0x6D, 0x00};  // instruction not supported

struct TAnswer {
  TBytes Data;
  TPcscResult Result = SCARD_S_SUCCESS;
  std::int64_t Reported = -1;  // a length to report instead of the true one
};

struct TConnectScript {
  TPcscResult Result;
  TPcscDword Protocol;
};

struct TReader {
  std::string Name;
  TPcscText Text;
  TPcscDword State = SCARD_STATE_EMPTY;
  TBytes Atr;
  std::int64_t ReportedAtr = -1;
  TPcscDword CardProtocol = SCARD_PROTOCOL_T1;
  std::uint64_t CardGeneration = 0;  // each card placed gets a new number; older connections see it gone
  std::uint16_t EventCount = 0;      // card insertions and removals, reported in the upper 16 bits
  std::map<TPcscDword, TConnectScript> Connect;
  std::optional<TConnectScript> Reconnect;
  std::vector<std::pair<TBytes, TAnswer>> Answers;  // by command; an empty command answers any
  std::int64_t TransmitLength = -1;
  std::map<TPcscDword, TAnswer> Controls;
  std::map<TPcscDword, TAnswer> Attributes;
};

struct TContext {
  std::uint64_t ServiceRun;  // contexts die with the run of the service they were made in
  bool Released = false;
  int Waiting = 0;         // status queries waiting on this context
  bool Cancelled = false;  // SCardCancel came while one was waiting
};

struct TCard {
  TPcscHandle Context;
  std::string Reader;
  TPcscDword ShareMode;
  TPcscDword Protocol;
  std::uint64_t CardGeneration;
  bool Open = true;
};

struct TRule {
  std::string Function;  // "SCardListReaders", or with a kind: "SCardListReaders:size"
  TPcscResult Result;
  std::int32_t Count;  // -1: for ever
  std::int32_t Skip;
};

struct TWorld {
  std::mutex Mutex;
  std::condition_variable Changed;  // woken at the end of every call, so waiting queries look again
  bool Running = true;
  std::uint64_t ServiceRun = 0;
  TPcscResult LostContext = FAKE_LOST_CONTEXT;
  std::map<TPcscDword, TPcscResult> EstablishResult;
  std::map<TPcscHandle, TContext> Contexts;
  std::map<TPcscHandle, TCard> Cards;
  std::vector<TReader> Readers;
  TPcscHandle NextContext = kFirstContext;
  TPcscHandle NextCard = kFirstCard;
  std::uint64_t NextCardGeneration = 0;
  std::int32_t ListSizeDelta = 0;
  std::int32_t ListFillExtra = 0;
  std::vector<TRule> Rules;
  std::vector<std::string> Log;

  void Reset() {
    Running = true;
    ServiceRun = 0;
    LostContext = FAKE_LOST_CONTEXT;
    EstablishResult.clear();
    Contexts.clear();
    Cards.clear();
    Readers.clear();
    NextContext = kFirstContext;
    NextCard = kFirstCard;
    NextCardGeneration = 0;
    ListSizeDelta = 0;
    ListFillExtra = 0;
    Rules.clear();
    Log.clear();
  }
};

TWorld &World() {
  static TWorld Instance;
  return Instance;
}

class TLock {
 public:
  explicit TLock(std::mutex &Mutex) : FLock(Mutex) {}
  ~TLock() {
    FLock.unlock();
    World().Changed.notify_all();
  }
  TLock(const TLock &) = delete;
  TLock &operator=(const TLock &) = delete;
  std::unique_lock<std::mutex> &Get() { return FLock; }

 private:
  std::unique_lock<std::mutex> FLock;
};

TReader *FindReader(const TPcscText &Text) {
  auto &Readers = World().Readers;
  auto It = std::find_if(Readers.begin(), Readers.end(), [&](const TReader &R) { return R.Text == Text; });
  return It == Readers.end() ? nullptr : &*It;
}

TReader *FindReader(const char *Name) { return Name ? FindReader(FromUtf8(Name)) : nullptr; }

bool IsPnpName(const TPcscChar *Name) {
  static const char kPnp[] = "\\\\?pnp?\\notification";
  std::size_t I = 0;
  for (; Name[I] != 0 && kPnp[I] != 0; ++I) {
    auto C = Name[I];
    if (C >= 'A' && C <= 'Z') C = static_cast<TPcscChar>(C - 'A' + 'a');
    if (C != static_cast<TPcscChar>(kPnp[I])) return false;
  }
  return Name[I] == 0 && kPnp[I] == 0;
}

// The first of the active rules for this call whose skip is used up fails it.
std::optional<TPcscResult> TakeRule(const std::string &Function, const char *Kind) {
  auto &Rules = World().Rules;
  std::optional<TPcscResult> Fired;
  for (auto &Rule : Rules) {
    if (Rule.Function != Function && (Kind == nullptr || Rule.Function != Function + ":" + Kind)) continue;
    if (Rule.Skip > 0) {
      --Rule.Skip;
    } else if (!Fired) {
      Fired = Rule.Result;
      if (Rule.Count > 0) --Rule.Count;
    }
  }
  std::erase_if(Rules, [](const TRule &R) { return R.Count == 0; });
  return Fired;
}

std::string HexOf(const std::uint8_t *Data, std::size_t Count) {
  if (Data == nullptr || Count == 0) return "-";
  std::string Text;
  char Digits[3];
  for (std::size_t I = 0; I < Count; ++I) {
    std::snprintf(Digits, sizeof Digits, "%02X", Data[I]);
    Text += Digits;
  }
  return Text;
}

// One call of the log. Line format, read by fake_world.cpp:
//   Function Handle Result ReaderHex DataHex Name=Value...  (numbers in hex, "-" for empty)
class TCall {
 public:
  TCall(const char *Function, TPcscHandle Handle) : FFunction(Function), FHandle(Handle) {}

  TCall &Reader(const std::string &Name) {
    FReader = Name;
    return *this;
  }
  TCall &Reader(const TPcscChar *Name) { return Name ? Reader(ToUtf8(Name)) : *this; }
  TCall &Arg(const char *Name, std::uint64_t Value) {
    char Text[24];
    std::snprintf(Text, sizeof Text, "=%llx", static_cast<unsigned long long>(Value));
    FArgs += ' ';
    FArgs += Name;
    FArgs += Text;
    return *this;
  }
  TCall &Set(const char *Name, const void *Pointer) { return Arg(Name, Pointer != nullptr); }
  template <typename T>
  TCall &Out(const char *Name, const T *Pointer) {
    return Arg(Name, Pointer ? static_cast<std::uint64_t>(*Pointer) : 0);
  }
  TCall &Data(const std::uint8_t *Bytes, std::size_t Count) {
    FData = HexOf(Bytes, Count);
    return *this;
  }
  TCall &Kind(const char *Kind) {
    FKind = Kind;
    return *this;
  }
  // Runs the call's work unless a scripted failure takes its place.
  template <typename TWork>
  TPcscResult Run(TWork &&Work) {
    if (auto Scripted = TakeRule(FFunction, FKind)) return *Scripted;
    return Work();
  }
  TPcscLong Done(TPcscResult Result) {
    char Head[64];
    std::snprintf(Head, sizeof Head, " %llx %x ", static_cast<unsigned long long>(FHandle), Result);
    auto Name = reinterpret_cast<const std::uint8_t *>(FReader.data());
    World().Log.push_back(FFunction + Head + HexOf(Name, FReader.size()) + " " + FData + FArgs);
    return static_cast<TPcscLong>(Result);
  }

 private:
  std::string FFunction;
  TPcscHandle FHandle;
  std::string FReader;
  std::string FData = "-";
  std::string FArgs;
  const char *FKind = nullptr;
};

TPcscResult CheckContext(TPcscHandle Handle) {
  auto &W = World();
  auto It = W.Contexts.find(Handle);
  if (It == W.Contexts.end() || It->second.Released) return SCARD_E_INVALID_HANDLE;
  if (!W.Running || It->second.ServiceRun != W.ServiceRun) return W.LostContext;
  return SCARD_S_SUCCESS;
}

bool ContextReleased(TPcscHandle Handle) {
  auto It = World().Contexts.find(Handle);
  return It == World().Contexts.end() || It->second.Released;
}

// The state a status query reports: the scripted one, plus the use that the fake's own
// connections make of the card, as a real resource manager reports it.
TPcscDword EffectiveState(const TReader &Reader) {
  TPcscDword State = Reader.State;
  if ((State & SCARD_STATE_PRESENT) == 0) return State;
  for (const auto &[Handle, Card] : World().Cards) {
    if (!Card.Open || Card.Reader != Reader.Name || Card.CardGeneration != Reader.CardGeneration ||
        CheckContext(Card.Context) != SCARD_S_SUCCESS)
      continue;
    if (Card.ShareMode == SCARD_SHARE_SHARED) State |= SCARD_STATE_INUSE;
    if (Card.ShareMode == 1) State |= SCARD_STATE_EXCLUSIVE;  // SCARD_SHARE_EXCLUSIVE
  }
  return State;
}

// Finds an open connection. WithCard: the call needs the card the connection was made to
// (direct connections need none).
TPcscResult FindCard(TPcscHandle Handle, TCard **Card, TReader **Reader, bool WithCard) {
  auto &W = World();
  auto It = W.Cards.find(Handle);
  if (It == W.Cards.end() || !It->second.Open || ContextReleased(It->second.Context)) return SCARD_E_INVALID_HANDLE;
  if (auto Result = CheckContext(It->second.Context)) return Result;
  *Card = &It->second;
  *Reader = FindReader(FromUtf8(It->second.Reader));
  if (*Reader == nullptr) return SCARD_E_READER_UNAVAILABLE;
  bool CardGone = ((*Reader)->State & SCARD_STATE_PRESENT) == 0 || (*Reader)->CardGeneration != (*Card)->CardGeneration;
  if (WithCard && (*Card)->ShareMode != SCARD_SHARE_DIRECT && CardGone) return SCARD_W_REMOVED_CARD;
  return SCARD_S_SUCCESS;
}

TPcscResult CheckCard(TPcscHandle Handle) {
  TCard *Card;
  TReader *Reader;
  return FindCard(Handle, &Card, &Reader, true);
}

std::string ReaderOf(TPcscHandle Handle) {
  auto It = World().Cards.find(Handle);
  return It == World().Cards.end() ? std::string() : It->second.Reader;
}

// Answers a buffer query the resource manager's way: a null buffer asks for the size.
template <typename TValue, typename T>
TPcscResult AnswerBuffer(const TValue &Value, T *Buffer, TPcscDword *Size) {
  if (Size == nullptr) return SCARD_E_INVALID_PARAMETER;
  auto Needed = static_cast<TPcscDword>(Value.size());
  if (Buffer != nullptr && *Size < Needed) {
    *Size = Needed;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (Buffer != nullptr) std::copy(Value.begin(), Value.end(), Buffer);
  *Size = Needed;
  return SCARD_S_SUCCESS;
}

// Answers scripted bytes into a buffer of Capacity; a scripted reported length is given as it
// is, with only what fits written.
TPcscResult AnswerBytes(const TAnswer &Answer, std::uint8_t *Buffer, TPcscDword Capacity, TPcscDword *Length) {
  if (Answer.Result != SCARD_S_SUCCESS) return Answer.Result;
  if (Answer.Reported >= 0) {
    if (Buffer != nullptr)
      std::copy_n(Answer.Data.begin(), std::min<std::size_t>(Answer.Data.size(), Capacity), Buffer);
    *Length = static_cast<TPcscDword>(Answer.Reported);
    return SCARD_S_SUCCESS;
  }
  *Length = Capacity;
  return AnswerBuffer(Answer.Data, Buffer, Length);
}

TPcscText MultiString(const std::vector<TPcscText> &Names) {
  TPcscText Text;
  for (const auto &Name : Names) {
    Text += Name;
    Text += TPcscChar(0);
  }
  Text += TPcscChar(0);
  return Text;
}

bool ValidShareMode(TPcscDword ShareMode) { return ShareMode >= 1 && ShareMode <= SCARD_SHARE_DIRECT; }

// The protocol a connection to the card gets, or 0 when the card speaks none of Preferred.
TPcscDword ChooseProtocol(const TReader &Reader, TPcscDword ShareMode, TPcscDword Preferred) {
  if (ShareMode == SCARD_SHARE_DIRECT) return SCARD_PROTOCOL_UNDEFINED;
  return (Preferred & Reader.CardProtocol) ? Reader.CardProtocol : 0;
}

// Whether a new connection in ShareMode may be made to the card of Reader.
TPcscResult CardReady(const TReader &Reader, TPcscDword ShareMode) {
  if (Reader.State & SCARD_STATE_UNAVAILABLE) return SCARD_E_READER_UNAVAILABLE;
  if (ShareMode == SCARD_SHARE_DIRECT) return SCARD_S_SUCCESS;
  if ((Reader.State & SCARD_STATE_PRESENT) == 0) return SCARD_E_NO_SMARTCARD;
  if (Reader.State & SCARD_STATE_MUTE) return SCARD_W_UNRESPONSIVE_CARD;
  TPcscDword InUse = EffectiveState(Reader);
  if ((InUse & SCARD_STATE_EXCLUSIVE) || (ShareMode == 1 && (InUse & SCARD_STATE_INUSE)))
    return SCARD_E_SHARING_VIOLATION;
  return SCARD_S_SUCCESS;
}

TPcscResult Connect(TPcscHandle hContext, const TPcscChar *Name, TPcscDword ShareMode, TPcscDword Preferred,
                    TPcscHandle *CardHandle, TPcscDword *ActiveProtocol) {
  if (auto Result = CheckContext(hContext)) return Result;
  if (Name == nullptr || CardHandle == nullptr || ActiveProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
  TReader *Reader = FindReader(TPcscText(Name));
  if (Reader == nullptr) return SCARD_E_UNKNOWN_READER;
  if (!ValidShareMode(ShareMode)) return SCARD_E_INVALID_VALUE;
  TPcscDword Protocol;
  if (auto Script = Reader->Connect.find(ShareMode); Script != Reader->Connect.end()) {
    if (Script->second.Result != SCARD_S_SUCCESS) return Script->second.Result;
    Protocol = Script->second.Protocol;
  } else {
    if (auto Result = CardReady(*Reader, ShareMode)) return Result;
    Protocol = ChooseProtocol(*Reader, ShareMode, Preferred);
    if (Protocol == 0 && ShareMode != SCARD_SHARE_DIRECT) return SCARD_E_PROTO_MISMATCH;
  }
  auto &W = World();
  TPcscHandle Handle = ++W.NextCard;
  W.Cards[Handle] = TCard{hContext, Reader->Name, ShareMode, Protocol, Reader->CardGeneration};
  *CardHandle = Handle;
  *ActiveProtocol = Protocol;
  return SCARD_S_SUCCESS;
}

TPcscResult Reconnect(TPcscHandle hCard, TPcscDword ShareMode, TPcscDword Preferred, TPcscDword *ActiveProtocol) {
  TCard *Card;
  TReader *Reader;
  if (auto Result = FindCard(hCard, &Card, &Reader, false)) return Result;
  if (ActiveProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (!ValidShareMode(ShareMode)) return SCARD_E_INVALID_VALUE;
  TPcscDword Protocol;
  if (Reader->Reconnect) {
    if (Reader->Reconnect->Result != SCARD_S_SUCCESS) return Reader->Reconnect->Result;
    Protocol = Reader->Reconnect->Protocol;
  } else {
    Card->Open = false;  // not counted as a user of the card while it is checked
    TPcscResult Ready = CardReady(*Reader, ShareMode);
    Card->Open = true;
    if (Ready != SCARD_S_SUCCESS) return Ready;
    Protocol = ChooseProtocol(*Reader, ShareMode, Preferred);
    if (Protocol == 0 && ShareMode != SCARD_SHARE_DIRECT) return SCARD_E_PROTO_MISMATCH;
  }
  Card->ShareMode = ShareMode;
  Card->Protocol = Protocol;
  Card->CardGeneration = Reader->CardGeneration;
  *ActiveProtocol = Protocol;
  return SCARD_S_SUCCESS;
}

// Marks a connection closed whatever else the call answers, so a library that did its part is
// not counted as holding it.
TPcscResult Disconnect(TPcscHandle hCard, TPcscDword Disposition) {
  auto &W = World();
  auto It = W.Cards.find(hCard);
  if (It == W.Cards.end() || !It->second.Open || ContextReleased(It->second.Context)) return SCARD_E_INVALID_HANDLE;
  if (Disposition > 3) return SCARD_E_INVALID_VALUE;
  It->second.Open = false;
  return CheckContext(It->second.Context);
}

TPcscResult Transmit(TPcscHandle hCard, const TSCardIoRequest *SendPci, const std::uint8_t *Send, TPcscDword SendLength,
                     std::uint8_t *Recv, TPcscDword *RecvLength) {
  TCard *Card;
  TReader *Reader;
  if (auto Result = FindCard(hCard, &Card, &Reader, true)) return Result;
  if (SendPci == nullptr || RecvLength == nullptr || Recv == nullptr || (Send == nullptr && SendLength > 0))
    return SCARD_E_INVALID_PARAMETER;
  if (SendPci->Protocol != Card->Protocol || Card->Protocol == SCARD_PROTOCOL_UNDEFINED) return SCARD_E_PROTO_MISMATCH;
  TBytes Command(Send, Send + SendLength);
  TAnswer Answer{kDefaultCardAnswer};
  for (const auto &[Key, Value] : Reader->Answers) {
    if (Key == Command) {
      Answer = Value;
      break;
    }
    if (Key.empty()) Answer = Value;
  }
  if (Reader->TransmitLength >= 0) Answer.Reported = Reader->TransmitLength;
  return AnswerBytes(Answer, Recv, *RecvLength, RecvLength);
}

TPcscResult Control(TPcscHandle hCard, TPcscDword Code, const void *In, TPcscDword InLength, void *Out,
                    TPcscDword OutCapacity, TPcscDword *Returned) {
  TCard *Card;
  TReader *Reader;
  if (auto Result = FindCard(hCard, &Card, &Reader, true)) return Result;
  if (Returned == nullptr || (In == nullptr && InLength > 0)) return SCARD_E_INVALID_PARAMETER;
  auto Script = Reader->Controls.find(Code);
  if (Script == Reader->Controls.end()) return kUnknownControl;
  return AnswerBytes(Script->second, static_cast<std::uint8_t *>(Out), OutCapacity, Returned);
}

TPcscResult GetAttrib(TPcscHandle hCard, TPcscDword AttrId, std::uint8_t *Attr, TPcscDword *Length) {
  TCard *Card;
  TReader *Reader;
  if (auto Result = FindCard(hCard, &Card, &Reader, true)) return Result;
  if (Length == nullptr) return SCARD_E_INVALID_PARAMETER;
  auto Script = Reader->Attributes.find(AttrId);
  if (Script == Reader->Attributes.end()) return kAbsentAttribute;
  return AnswerBytes(Script->second, Attr, *Length, Length);
}

// One look at the records. ReadersAtStart: the reader count when the query began, which a
// pcsc-lite pseudo-reader compares with (it reports a change only to a query that waits).
TPcscResult GetStatusChange(TPcscHandle hContext, PSCardReaderStateA States, TPcscDword Count,
                            std::size_t ReadersAtStart) {
  if (auto Result = CheckContext(hContext)) return Result;
  if (Count > 0 && States == nullptr) return SCARD_E_INVALID_PARAMETER;
  bool Changed = false;
  for (TPcscDword I = 0; I < Count; ++I) {
    auto &Record = States[I];
    if (Record.szReader == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (IsPnpName(Record.szReader)) {
      Record.dwEventState = 0;
      if (kWindowsPnp) {
        // The reader count in the upper word, compared with the caller's; a change is marked.
        const TPcscDword Count = static_cast<TPcscDword>(World().Readers.size()) << 16;
        const bool Differs = Record.dwCurrentState == SCARD_STATE_UNAWARE || (Record.dwCurrentState & 0xFFFF0000) != Count;
        Record.dwEventState = Count | (Differs ? SCARD_STATE_CHANGED : 0);
        Changed |= Differs;
      } else if (World().Readers.size() != ReadersAtStart) {
        Record.dwEventState = SCARD_STATE_CHANGED;
        Changed = true;
      }
      continue;
    }
    const TReader *Reader = FindReader(TPcscText(Record.szReader));
    if (Reader == nullptr) return SCARD_E_UNKNOWN_READER;
    TPcscDword State = EffectiveState(*Reader);
    // The reader's insertion and removal count, added to what a scripted state holds there.
    const TPcscDword Count = ((State >> 16) + Reader->EventCount) & 0xFFFF;
    State = (State & 0xFFFF) | (Count << 16);
    bool Differs = Record.dwCurrentState == SCARD_STATE_UNAWARE ||
                   (State & ~SCARD_STATE_CHANGED) != (Record.dwCurrentState & ~SCARD_STATE_CHANGED);
    Record.dwEventState = State | (Differs ? SCARD_STATE_CHANGED : 0);
    std::memset(Record.rgbAtr, 0, MAX_ATR_SIZE);
    std::copy_n(Reader->Atr.begin(), std::min(Reader->Atr.size(), MAX_ATR_SIZE), Record.rgbAtr);
    Record.cbAtr = static_cast<TPcscDword>(Reader->ReportedAtr >= 0 ? Reader->ReportedAtr : Reader->Atr.size());
    Changed |= Differs;
  }
  return Changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
}

TPcscResult ListReaders(TPcscHandle hContext, TPcscChar *Buffer, TPcscDword *Size) {
  if (auto Result = CheckContext(hContext)) return Result;
  if (Size == nullptr) return SCARD_E_INVALID_PARAMETER;
  auto &W = World();
  if (W.Readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  std::vector<TPcscText> Names;
  for (const auto &Reader : W.Readers) Names.push_back(Reader.Text);
  TPcscText List = MultiString(Names);
  if (Buffer == nullptr) {
    *Size = static_cast<TPcscDword>(std::max<std::int64_t>(0, std::int64_t(List.size()) + W.ListSizeDelta));
    return SCARD_S_SUCCESS;
  }
  if (W.ListFillExtra != 0) {
    std::copy_n(List.begin(), std::min<std::size_t>(List.size(), *Size), Buffer);
    *Size += static_cast<TPcscDword>(W.ListFillExtra);
    return SCARD_S_SUCCESS;
  }
  return AnswerBuffer(List, Buffer, Size);
}

TPcscResult Status(TPcscHandle hCard, TPcscChar *Names, TPcscDword *NamesLength, TPcscDword *State,
                   TPcscDword *Protocol, std::uint8_t *Atr, TPcscDword *AtrLength) {
  TCard *Card;
  TReader *Reader;
  if (auto Result = FindCard(hCard, &Card, &Reader, true)) return Result;
  if (NamesLength != nullptr) {
    if (auto Result = AnswerBuffer(MultiString({Reader->Text}), Names, NamesLength)) return Result;
  }
  if (AtrLength != nullptr) {
    if (auto Result = AnswerBuffer(Reader->Atr, Atr, AtrLength)) return Result;
  }
  if (State != nullptr) *State = EffectiveState(*Reader);
  if (Protocol != nullptr) *Protocol = Card->Protocol;
  return SCARD_S_SUCCESS;
}

TPcscResult SetReaderState(TReader &Reader, TPcscDword State, TBytes Atr, std::int64_t ReportedAtr) {
  bool WasPresent = (Reader.State & SCARD_STATE_PRESENT) != 0;
  bool Present = (State & SCARD_STATE_PRESENT) != 0;
  if (Present && (!WasPresent || Atr != Reader.Atr)) Reader.CardGeneration = ++World().NextCardGeneration;
  if (Present != WasPresent) ++Reader.EventCount;
  Reader.State = State;
  Reader.Atr = std::move(Atr);
  Reader.ReportedAtr = ReportedAtr;
  return SCARD_S_SUCCESS;
}

TBytes BytesOf(const std::uint8_t *Data, std::uint32_t Count) { return Data ? TBytes(Data, Data + Count) : TBytes(); }

// A status query: looks until something differs, the timeout passes, the context is cancelled
// or the query fails.
TPcscResult WaitStatusChange(TLock &Lock, TPcscHandle hContext, TPcscDword Timeout, PSCardReaderStateA States,
                             TPcscDword Count) {
  constexpr TPcscDword kInfinite = 0xFFFFFFFF;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  const std::size_t ReadersAtStart = World().Readers.size();
  auto Context = [&]() -> TContext * {
    auto It = World().Contexts.find(hContext);
    return It == World().Contexts.end() ? nullptr : &It->second;
  };
  for (;;) {
    const TPcscResult Result = GetStatusChange(hContext, States, Count, ReadersAtStart);
    if (Result != SCARD_E_TIMEOUT || Timeout == 0) return Result;
    TContext *Waiter = Context();
    if (Waiter == nullptr) return SCARD_E_INVALID_HANDLE;
    ++Waiter->Waiting;
    if (Timeout == kInfinite)
      World().Changed.wait(Lock.Get());
    else
      World().Changed.wait_until(Lock.Get(), Deadline);
    // The world may have been reset meanwhile: look the context up again.
    Waiter = Context();
    if (Waiter == nullptr) return SCARD_E_INVALID_HANDLE;
    --Waiter->Waiting;
    if (Waiter->Cancelled) {
      Waiter->Cancelled = Waiter->Waiting > 0;
      return SCARD_E_CANCELLED;
    }
    if (Timeout != kInfinite && std::chrono::steady_clock::now() >= Deadline)
      return GetStatusChange(hContext, States, Count, ReadersAtStart);
  }
}

// Runs a control step on a reader named by its UTF-8 name: 0, or -1 without such a reader.
template <typename TStep>
std::int32_t WithReader(const char *Name, TStep &&Step) {
  TLock Lock(World().Mutex);
  TReader *Reader = FindReader(Name);
  if (Reader == nullptr) return -1;
  Step(*Reader);
  return 0;
}

}  // namespace

// The resource manager's functions.

FAKE_EXPORT TPcscLong KX_WINAPI SCardEstablishContext(TPcscDword Scope, const void *pReserved1, const void *pReserved2,
                                                      TPcscHandle *hContext) {
  TLock Lock(World().Mutex);
  TCall Call("SCardEstablishContext", 0);
  Call.Arg("Scope", Scope).Set("pReserved1", pReserved1).Set("pReserved2", pReserved2);
  auto Result = Call.Run([&]() -> TPcscResult {
    auto &W = World();
    if (hContext == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (!W.Running) return SCARD_E_NO_SERVICE;
    if (Scope > SCARD_SCOPE_SYSTEM) return SCARD_E_INVALID_VALUE;
    if (auto Refused = W.EstablishResult.find(Scope); Refused != W.EstablishResult.end() && Refused->second)
      return Refused->second;
    *hContext = ++W.NextContext;
    W.Contexts[*hContext] = TContext{W.ServiceRun};
    return SCARD_S_SUCCESS;
  });
  return Call.Out("hContext", hContext).Done(Result);
}

FAKE_EXPORT TPcscLong KX_WINAPI SCardReleaseContext(TPcscHandle hContext) {
  TLock Lock(World().Mutex);
  TCall Call("SCardReleaseContext", hContext);
  return Call.Done(Call.Run([&]() -> TPcscResult {
    auto It = World().Contexts.find(hContext);
    if (It == World().Contexts.end() || It->second.Released) return SCARD_E_INVALID_HANDLE;
    TPcscResult Result = CheckContext(hContext);
    It->second.Released = true;  // its connections end with it
    return Result;
  }));
}

FAKE_EXPORT TPcscLong KX_WINAPI SCardIsValidContext(TPcscHandle hContext) {
  TLock Lock(World().Mutex);
  TCall Call("SCardIsValidContext", hContext);
  return Call.Done(Call.Run([&] { return CheckContext(hContext); }));
}

FAKE_EXPORT TPcscLong KX_WINAPI SCardCancel(TPcscHandle hContext) {
  TLock Lock(World().Mutex);
  TCall Call("SCardCancel", hContext);
  return Call.Done(Call.Run([&]() -> TPcscResult {
    if (auto Result = CheckContext(hContext)) return Result;
    TContext &Context = World().Contexts[hContext];
    Context.Cancelled = Context.Waiting > 0;  // ends the waits now, not a later one
    return SCARD_S_SUCCESS;
  }));
}

FAKE_EXPORT TPcscLong KX_WINAPI SCardFreeMemory(TPcscHandle hContext, const void *pMem) {
  TLock Lock(World().Mutex);
  TCall Call("SCardFreeMemory", hContext);
  Call.Set("pMem", pMem);
  return Call.Done(Call.Run([&] { return CheckContext(hContext); }));
}

FAKE_EXPORT TPcscLong KX_WINAPI FAKE_W(SCardListReaders)(TPcscHandle hContext, const TPcscChar *pGroups,
                                                         TPcscChar *pReaders, TPcscDword *SizeReaders) {
  TLock Lock(World().Mutex);
  TCall Call("SCardListReaders", hContext);
  Call.Set("pGroups", pGroups).Set("pReaders", pReaders).Out("SizeReaders", SizeReaders);
  Call.Kind(pReaders ? "fill" : "size");
  auto Result = Call.Run([&] { return ListReaders(hContext, pReaders, SizeReaders); });
  return Call.Out("SizeReaders.out", SizeReaders).Done(Result);
}

FAKE_EXPORT TPcscLong KX_WINAPI FAKE_W(SCardListReaderGroups)(TPcscHandle hContext, TPcscChar *pGroups,
                                                              TPcscDword *SizeGroups) {
  TLock Lock(World().Mutex);
  TCall Call("SCardListReaderGroups", hContext);
  Call.Set("pGroups", pGroups).Out("SizeGroups", SizeGroups);
  auto Result = Call.Run([&]() -> TPcscResult {
    if (auto Lost = CheckContext(hContext)) return Lost;
    static const TPcscChar kDefault[] = {'S', 'C', 'a', 'r', 'd', '$', 'D', 'e', 'f', 'a', 'u',
                                         'l', 't', 'R', 'e', 'a', 'd', 'e', 'r', 's', 0};
    return AnswerBuffer(MultiString({kDefault}), pGroups, SizeGroups);
  });
  return Call.Out("SizeGroups.out", SizeGroups).Done(Result);
}

// The fake knows no card types: an empty card list, and no card to describe or locate.
FAKE_EXPORT TPcscLong KX_WINAPI FAKE_W(SCardListCards)(TPcscHandle hContext, const std::uint8_t *pAtr,
                                                       const TPcscGuid *pGuidInterfaces, TPcscDword GuidInterfacesCount,
                                                       TPcscChar *pCards, TPcscDword *SizeCards) {
  TLock Lock(World().Mutex);
  TCall Call("SCardListCards", hContext);
  Call.Set("pAtr", pAtr).Set("pGuidInterfaces", pGuidInterfaces).Arg("GuidInterfacesCount", GuidInterfacesCount);
  Call.Set("pCards", pCards).Out("SizeCards", SizeCards);
  auto Result = Call.Run([&]() -> TPcscResult {
    if (auto Lost = CheckContext(hContext)) return Lost;
    return AnswerBuffer(MultiString({}), pCards, SizeCards);
  });
  return Call.Out("SizeCards.out", SizeCards).Done(Result);
}

FAKE_EXPORT TPcscLong KX_WINAPI FAKE_W(SCardListInterfaces)(TPcscHandle hContext, const TPcscChar *pCard,
                                                            TPcscGuid *pGuidInterfaces,
                                                            TPcscDword *GuidInterfacesCount) {
  TLock Lock(World().Mutex);
  TCall Call("SCardListInterfaces", hContext);
  Call.Reader(pCard).Set("pGuidInterfaces", pGuidInterfaces).Out("GuidInterfacesCount", GuidInterfacesCount);
  return Call.Done(Call.Run([&]() -> TPcscResult {
    if (auto Lost = CheckContext(hContext)) return Lost;
    return SCARD_E_UNKNOWN_CARD;
  }));
}

FAKE_EXPORT TPcscLong KX_WINAPI FAKE_W(SCardGetProviderId)(TPcscHandle hContext, const TPcscChar *pCard,
                                                           TPcscGuid *GuidProviderId) {
  TLock Lock(World().Mutex);
  TCall Call("SCardGetProviderId", hContext);
  Call.Reader(pCard).Set("GuidProviderId", GuidProviderId);
  return Call.Done(Call.Run([&]() -> TPcscResult {
    if (auto Lost = CheckContext(hContext)) return Lost;
    return SCARD_E_UNKNOWN_CARD;
  }));
}

FAKE_EXPORT TPcscLong KX_WINAPI FAKE_W(SCardLocateCards)(TPcscHandle hContext, const TPcscChar *pCards,
                                                         PSCardReaderStateA pReaderStates,
                                                         TPcscDword ReaderStatesCount) {
  TLock Lock(World().Mutex);
  TCall Call("SCardLocateCards", hContext);
  Call.Reader(pCards).Set("pReaderStates", pReaderStates).Arg("ReaderStatesCount", ReaderStatesCount);
  return Call.Done(Call.Run([&]() -> TPcscResult {
    if (auto Lost = CheckContext(hContext)) return Lost;
    return SCARD_E_UNKNOWN_CARD;
  }));
}

FAKE_EXPORT TPcscLong KX_WINAPI FAKE_W(SCardGetStatusChange)(TPcscHandle hContext, TPcscDword Timeout,
                                                             PSCardReaderStateA pReaderStates,
                                                             TPcscDword ReaderStatesCount) {
  TLock Lock(World().Mutex);
  TCall Call("SCardGetStatusChange", hContext);
  Call.Arg("Timeout", Timeout).Arg("ReaderStatesCount", ReaderStatesCount);
  if (pReaderStates != nullptr && ReaderStatesCount > 0) {
    Call.Reader(pReaderStates[0].szReader).Arg("dwCurrentState", pReaderStates[0].dwCurrentState);
  }
  auto Result = Call.Run([&] { return WaitStatusChange(Lock, hContext, Timeout, pReaderStates, ReaderStatesCount); });
  if (pReaderStates != nullptr && ReaderStatesCount > 0) {
    Call.Arg("dwEventState", pReaderStates[0].dwEventState).Arg("cbAtr", pReaderStates[0].cbAtr);
  }
  return Call.Done(Result);
}

FAKE_EXPORT TPcscLong KX_WINAPI FAKE_W(SCardConnect)(TPcscHandle hContext, const TPcscChar *pReader,
                                                     TPcscDword ShareMode, TPcscDword PreferredProtocols,
                                                     TPcscHandle *CardHandle, TPcscDword *ActiveProtocol) {
  TLock Lock(World().Mutex);
  TCall Call("SCardConnect", hContext);
  Call.Reader(pReader).Arg("ShareMode", ShareMode).Arg("PreferredProtocols", PreferredProtocols);
  auto Result =
      Call.Run([&] { return Connect(hContext, pReader, ShareMode, PreferredProtocols, CardHandle, ActiveProtocol); });
  return Call.Out("CardHandle", CardHandle).Out("ActiveProtocol", ActiveProtocol).Done(Result);
}

FAKE_EXPORT TPcscLong KX_WINAPI SCardReconnect(TPcscHandle hCard, TPcscDword ShareMode, TPcscDword PreferredProtocols,
                                               TPcscDword dwInitialization, TPcscDword *ActiveProtocol) {
  TLock Lock(World().Mutex);
  TCall Call("SCardReconnect", hCard);
  Call.Reader(ReaderOf(hCard)).Arg("ShareMode", ShareMode).Arg("PreferredProtocols", PreferredProtocols);
  Call.Arg("dwInitialization", dwInitialization);
  auto Result = Call.Run([&] { return Reconnect(hCard, ShareMode, PreferredProtocols, ActiveProtocol); });
  return Call.Out("ActiveProtocol", ActiveProtocol).Done(Result);
}

FAKE_EXPORT TPcscLong KX_WINAPI SCardDisconnect(TPcscHandle hContext, TPcscDword Disposition) {
  TLock Lock(World().Mutex);
  TCall Call("SCardDisconnect", hContext);
  Call.Reader(ReaderOf(hContext)).Arg("Disposition", Disposition);
  return Call.Done(Call.Run([&] { return Disconnect(hContext, Disposition); }));
}

FAKE_EXPORT TPcscLong KX_WINAPI SCardBeginTransaction(TPcscHandle hContext) {
  TLock Lock(World().Mutex);
  TCall Call("SCardBeginTransaction", hContext);
  Call.Reader(ReaderOf(hContext));
  return Call.Done(Call.Run([&] { return CheckCard(hContext); }));
}

FAKE_EXPORT TPcscLong KX_WINAPI SCardEndTransaction(TPcscHandle hContext, TPcscDword Disposition) {
  TLock Lock(World().Mutex);
  TCall Call("SCardEndTransaction", hContext);
  Call.Reader(ReaderOf(hContext)).Arg("Disposition", Disposition);
  return Call.Done(Call.Run([&] { return CheckCard(hContext); }));
}

FAKE_EXPORT TPcscLong KX_WINAPI FAKE_W(SCardStatus)(TPcscHandle hCard, TPcscChar *pReaderNames,
                                                    TPcscDword *SizeReaderNames, TPcscDword *State,
                                                    TPcscDword *Protocol, std::uint8_t *pAtr, TPcscDword *AtrLen) {
  TLock Lock(World().Mutex);
  TCall Call("SCardStatus", hCard);
  Call.Reader(ReaderOf(hCard)).Set("pReaderNames", pReaderNames).Out("SizeReaderNames", SizeReaderNames);
  Call.Set("pAtr", pAtr).Out("AtrLen", AtrLen);
  auto Result = Call.Run([&] { return Status(hCard, pReaderNames, SizeReaderNames, State, Protocol, pAtr, AtrLen); });
  Call.Out("SizeReaderNames.out", SizeReaderNames).Out("State", State).Out("Protocol", Protocol);
  return Call.Out("AtrLen.out", AtrLen).Done(Result);
}

FAKE_EXPORT TPcscLong KX_WINAPI SCardTransmit(TPcscHandle hCard, const TSCardIoRequest *PioSendPci,
                                              const std::uint8_t *pSendBuffer, TPcscDword SizeSendBuffer,
                                              TSCardIoRequest *PioRecvPci, std::uint8_t *pRecvBuffer,
                                              TPcscDword *SizeRecvBuffer) {
  TLock Lock(World().Mutex);
  TCall Call("SCardTransmit", hCard);
  Call.Reader(ReaderOf(hCard)).Set("PioSendPci", PioSendPci);
  if (PioSendPci != nullptr)
    Call.Arg("PioSendPci.Protocol", PioSendPci->Protocol).Arg("PioSendPci.Size", PioSendPci->Size);
  Call.Data(pSendBuffer, SizeSendBuffer).Arg("SizeSendBuffer", SizeSendBuffer).Set("PioRecvPci", PioRecvPci);
  Call.Set("pRecvBuffer", pRecvBuffer).Out("SizeRecvBuffer", SizeRecvBuffer);
  auto Result =
      Call.Run([&] { return Transmit(hCard, PioSendPci, pSendBuffer, SizeSendBuffer, pRecvBuffer, SizeRecvBuffer); });
  return Call.Out("SizeRecvBuffer.out", SizeRecvBuffer).Done(Result);
}

FAKE_EXPORT TPcscLong KX_WINAPI SCardControl(TPcscHandle hContext, TPcscDword IoCtl, const void *pInBuffer,
                                             TPcscDword SizeInBuffer, void *pOutBuffer, TPcscDword SizeOutBuffer,
                                             TPcscDword *BytesRet) {
  TLock Lock(World().Mutex);
  TCall Call("SCardControl", hContext);
  Call.Reader(ReaderOf(hContext)).Arg("IoCtl", IoCtl).Set("pInBuffer", pInBuffer).Arg("SizeInBuffer", SizeInBuffer);
  Call.Data(static_cast<const std::uint8_t *>(pInBuffer), SizeInBuffer);
  Call.Set("pOutBuffer", pOutBuffer).Arg("SizeOutBuffer", SizeOutBuffer);
  auto Result =
      Call.Run([&] { return Control(hContext, IoCtl, pInBuffer, SizeInBuffer, pOutBuffer, SizeOutBuffer, BytesRet); });
  return Call.Out("BytesRet", BytesRet).Done(Result);
}

FAKE_EXPORT TPcscLong KX_WINAPI SCardGetAttrib(TPcscHandle hCard, TPcscDword AttrId, std::uint8_t *pAttr,
                                               TPcscDword *SizeAttr) {
  TLock Lock(World().Mutex);
  TCall Call("SCardGetAttrib", hCard);
  Call.Reader(ReaderOf(hCard)).Arg("AttrId", AttrId).Set("pAttr", pAttr).Out("SizeAttr", SizeAttr);
  auto Result = Call.Run([&] { return GetAttrib(hCard, AttrId, pAttr, SizeAttr); });
  return Call.Out("SizeAttr.out", SizeAttr).Done(Result);
}

FAKE_EXPORT TPcscLong KX_WINAPI SCardSetAttrib(TPcscHandle hCard, TPcscDword AttrId, const std::uint8_t *pAttr,
                                               TPcscDword AttrLen) {
  TLock Lock(World().Mutex);
  TCall Call("SCardSetAttrib", hCard);
  Call.Reader(ReaderOf(hCard)).Arg("AttrId", AttrId).Data(pAttr, AttrLen).Arg("AttrLen", AttrLen);
  return Call.Done(Call.Run([&]() -> TPcscResult {
    TCard *Card;
    TReader *Reader;
    if (auto Result = FindCard(hCard, &Card, &Reader, true)) return Result;
    if (pAttr == nullptr) return SCARD_E_INVALID_PARAMETER;
    Reader->Attributes[AttrId] = TAnswer{BytesOf(pAttr, AttrLen)};
    return SCARD_S_SUCCESS;
  }));
}

// The control functions.

FAKE_EXPORT void FakeCtl_Reset(void) {
  TLock Lock(World().Mutex);
  World().Reset();
}

FAKE_EXPORT const char *FakeCtl_Identity(void) { return KX_FAKE_IDENTITY; }

FAKE_EXPORT void FakeCtl_SetServiceRunning(int32_t Running) {
  TLock Lock(World().Mutex);
  auto &W = World();
  if (W.Running && !Running) ++W.ServiceRun;  // every context made so far is dead from now on
  W.Running = Running != 0;
}

FAKE_EXPORT void FakeCtl_SetLostContextResult(uint32_t Result) {
  TLock Lock(World().Mutex);
  World().LostContext = Result;
}

FAKE_EXPORT void FakeCtl_SetEstablishResult(uint32_t Scope, uint32_t Result) {
  TLock Lock(World().Mutex);
  World().EstablishResult[Scope] = Result;
}

FAKE_EXPORT int32_t FakeCtl_OpenContextCount(void) {
  TLock Lock(World().Mutex);
  auto &Contexts = World().Contexts;
  return static_cast<int32_t>(
      std::count_if(Contexts.begin(), Contexts.end(), [](auto &C) { return !C.second.Released; }));
}

FAKE_EXPORT int32_t FakeCtl_LiveContextCount(void) {
  TLock Lock(World().Mutex);
  auto &Contexts = World().Contexts;
  return static_cast<int32_t>(std::count_if(Contexts.begin(), Contexts.end(),
                                            [](auto &C) { return CheckContext(C.first) == SCARD_S_SUCCESS; }));
}

FAKE_EXPORT int32_t FakeCtl_OpenCardCount(void) {
  TLock Lock(World().Mutex);
  auto &Cards = World().Cards;
  return static_cast<int32_t>(std::count_if(
      Cards.begin(), Cards.end(), [](auto &C) { return C.second.Open && !ContextReleased(C.second.Context); }));
}

FAKE_EXPORT int32_t FakeCtl_AddReader(const char *Name) {
  TLock Lock(World().Mutex);
  if (Name == nullptr || FindReader(Name) != nullptr) return -1;
  TReader Reader;
  Reader.Name = Name;
  Reader.Text = FromUtf8(Name);
  World().Readers.push_back(std::move(Reader));
  return 0;
}

FAKE_EXPORT int32_t FakeCtl_RemoveReader(const char *Name) {
  TLock Lock(World().Mutex);
  TReader *Reader = FindReader(Name);
  if (Reader == nullptr) return -1;
  World().Readers.erase(World().Readers.begin() + (Reader - World().Readers.data()));
  return 0;
}

FAKE_EXPORT int32_t FakeCtl_SetReaderState(const char *Name, uint32_t State, const uint8_t *Atr, uint32_t AtrLength,
                                           int64_t ReportedAtrLength) {
  return WithReader(Name, [&](TReader &R) { SetReaderState(R, State, BytesOf(Atr, AtrLength), ReportedAtrLength); });
}

FAKE_EXPORT int32_t FakeCtl_SetCardProtocol(const char *Name, uint32_t Protocol) {
  return WithReader(Name, [&](TReader &R) { R.CardProtocol = Protocol; });
}

FAKE_EXPORT int32_t FakeCtl_SetConnect(const char *Name, uint32_t ShareMode, uint32_t Result, uint32_t Protocol) {
  return WithReader(Name, [&](TReader &R) { R.Connect[ShareMode] = TConnectScript{Result, Protocol}; });
}

FAKE_EXPORT int32_t FakeCtl_SetReconnect(const char *Name, uint32_t Result, uint32_t Protocol) {
  return WithReader(Name, [&](TReader &R) { R.Reconnect = TConnectScript{Result, Protocol}; });
}

FAKE_EXPORT int32_t FakeCtl_SetCardAnswer(const char *Name, const uint8_t *Command, uint32_t CommandLength,
                                          const uint8_t *Answer, uint32_t AnswerLength, uint32_t Result) {
  return WithReader(Name, [&](TReader &R) {
    TBytes Key = BytesOf(Command, CommandLength);
    std::erase_if(R.Answers, [&](const auto &Entry) { return Entry.first == Key; });
    R.Answers.emplace_back(std::move(Key), TAnswer{BytesOf(Answer, AnswerLength), Result});
  });
}

FAKE_EXPORT int32_t FakeCtl_SetTransmitLength(const char *Name, int64_t ReportedLength) {
  return WithReader(Name, [&](TReader &R) { R.TransmitLength = ReportedLength; });
}

FAKE_EXPORT int32_t FakeCtl_SetControlAnswer(const char *Name, uint32_t Code, const uint8_t *Answer, uint32_t Length,
                                             uint32_t Result, int64_t ReportedLength) {
  return WithReader(Name, [&](TReader &R) {
    R.Controls[Code] = TAnswer{BytesOf(Answer, Length), Result, ReportedLength};
  });
}

FAKE_EXPORT int32_t FakeCtl_SetAttribute(const char *Name, uint32_t AttrId, const uint8_t *Value, uint32_t Length,
                                         int64_t ReportedLength) {
  return WithReader(Name, [&](TReader &R) {
    R.Attributes[AttrId] = TAnswer{BytesOf(Value, Length), SCARD_S_SUCCESS, ReportedLength};
  });
}

FAKE_EXPORT int32_t FakeCtl_RemoveAttribute(const char *Name, uint32_t AttrId) {
  return WithReader(Name, [&](TReader &R) { R.Attributes.erase(AttrId); });
}

FAKE_EXPORT void FakeCtl_SetListReadersLengths(int32_t SizeDelta, int32_t FillExtra) {
  TLock Lock(World().Mutex);
  World().ListSizeDelta = SizeDelta;
  World().ListFillExtra = FillExtra;
}

FAKE_EXPORT void FakeCtl_FailCalls(const char *Function, uint32_t Result, int32_t Count, int32_t Skip) {
  TLock Lock(World().Mutex);
  if (Function == nullptr) return;
  auto &Rules = World().Rules;
  if (Count == 0) {
    std::erase_if(Rules, [&](const TRule &R) { return R.Function == Function; });
    return;
  }
  Rules.push_back(TRule{Function, Result, Count, std::max(Skip, 0)});
}

FAKE_EXPORT uint32_t FakeCtl_CallLog(char *Buffer, uint32_t Capacity) {
  TLock Lock(World().Mutex);
  std::string Text;
  for (const auto &Line : World().Log) Text += Line + "\n";
  if (Buffer != nullptr && Capacity > Text.size()) std::memcpy(Buffer, Text.c_str(), Text.size() + 1);
  return static_cast<uint32_t>(Text.size() + 1);
}

FAKE_EXPORT int32_t FakeCtl_CallCount(const char *Function) {
  TLock Lock(World().Mutex);
  std::string Prefix = std::string(Function ? Function : "") + " ";
  auto &Log = World().Log;
  return static_cast<int32_t>(
      std::count_if(Log.begin(), Log.end(), [&](const std::string &Line) { return Line.starts_with(Prefix); }));
}

FAKE_EXPORT void FakeCtl_ClearCalls(void) {
  TLock Lock(World().Mutex);
  World().Log.clear();
}
