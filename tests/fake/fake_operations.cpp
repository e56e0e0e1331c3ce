// What each PC/SC call does (fake_operations.h); the platform's own answers first, where
// Windows and pcsc-lite differ.
#include "tests/fake/fake_operations.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace kx::fake::rm {

namespace {

// What the platform's resource manager answers where the two differ.
#if defined(_WIN32)
constexpr TPcscResult kUnknownControl = ERROR_INVALID_FUNCTION;
constexpr TPcscResult kAbsentAttribute = ERROR_NOT_SUPPORTED;
constexpr bool kWindowsPnp = true;  // the pseudo-reader answers with the reader count
#else
constexpr TPcscResult kUnknownControl = SCARD_E_UNSUPPORTED_FEATURE;
constexpr TPcscResult kAbsentAttribute = SCARD_E_UNSUPPORTED_FEATURE;
constexpr bool kWindowsPnp = false;  // pcsc-lite 1.9.9: a query that does not block times out
#endif

const TBytes kDefaultCardAnswer = {0x6D, 0x00};  // instruction not supported

// The match ignores ASCII case, as reader names in any spelling may ask for the pseudo-reader. The
// loop stops at the first difference or at the end of the shorter string.
bool IsPnpName(const TPcscChar *Name) {
  static const char kPnp[] = "\\\\?pnp?\\notification";
  std::size_t I = 0;
  for (; Name[I] != 0 && kPnp[I] != 0; ++I) {
    auto C = Name[I];
    // Only the caller's side is folded, so kPnp has to stay in lower case.
    if (C >= 'A' && C <= 'Z') C = static_cast<TPcscChar>(C - 'A' + 'a');
    if (C != static_cast<TPcscChar>(kPnp[I])) return false;
  }
  // Both strings must end together; a name that is cut short or goes on after "notification" is
  // looked up as an ordinary reader.
  return Name[I] == 0 && kPnp[I] == 0;
}

// Answers a buffer query the resource manager's way: a null buffer asks for the size.
template <typename TValue, typename T>
TPcscResult AnswerBuffer(const TValue &Value, T *Buffer, TPcscDword *Size) {
  if (Size == nullptr) return SCARD_E_INVALID_PARAMETER;
  // Needed counts elements, not bytes: characters for a text, bytes for an ATR. The terminating
  // zeros of a multi-string are part of it.
  auto Needed = static_cast<TPcscDword>(Value.size());
  // A short buffer gets nothing written, only the size to retry with: 5 elements for a capacity of
  // 4 leave *Size at 5.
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
  // A scripted failure returns before the buffer or the length is touched.
  if (Answer.Result != SCARD_S_SUCCESS) return Answer.Result;
  // A negative Reported means that no length was scripted. With 2 bytes of data, a capacity of 10
  // and Reported 300, 2 bytes are written, the length becomes 300 and the call still succeeds.
  if (Answer.Reported >= 0) {
    if (Buffer != nullptr)
      std::copy_n(Answer.Data.begin(), std::min<std::size_t>(Answer.Data.size(), Capacity), Buffer);
    *Length = static_cast<TPcscDword>(Answer.Reported);
    return SCARD_S_SUCCESS;
  }
  *Length = Capacity;
  // From here on *Length is the capacity going in and the byte count coming out, so too small a
  // buffer ends in SCARD_E_INSUFFICIENT_BUFFER.
  return AnswerBuffer(Answer.Data, Buffer, Length);
}

// Ends each name with a zero and the list with one more: "A" and "B" become A 0 B 0 0, five
// characters. An empty list is a single zero.
TPcscText MultiString(const std::vector<TPcscText> &Names) {
  TPcscText Text;
  for (const auto &Name : Names) {
    Text += Name;
    Text += TPcscChar(0);
  }
  Text += TPcscChar(0);
  return Text;
}

// The modes run from 1, exclusive, to SCARD_SHARE_DIRECT; zero is refused too.
bool ValidShareMode(TPcscDword ShareMode) { return ShareMode >= 1 && ShareMode <= SCARD_SHARE_DIRECT; }

// The protocol a connection to the card gets, or 0 when the card speaks none of Preferred.
TPcscDword ChooseProtocol(const TReader &Reader, TPcscDword ShareMode, TPcscDword Preferred) {
  // SCARD_PROTOCOL_UNDEFINED is 0 as well, so callers must look at the share mode before they take
  // 0 for a mismatch.
  if (ShareMode == SCARD_SHARE_DIRECT) return SCARD_PROTOCOL_UNDEFINED;
  // Protocols are bits: a card of protocol 2 asked for with 3 gets 2, and asked for with 1 gets 0.
  return (Preferred & Reader.CardProtocol) ? Reader.CardProtocol : 0;
}

// Whether a new connection in ShareMode may be made to the card of Reader.
TPcscResult CardReady(const TReader &Reader, TPcscDword ShareMode) {
  // The order decides which error wins. An unavailable reader refuses even a direct connection,
  // while a direct one needs no card and skips the checks below.
  if (Reader.State & SCARD_STATE_UNAVAILABLE) return SCARD_E_READER_UNAVAILABLE;
  if (ShareMode == SCARD_SHARE_DIRECT) return SCARD_S_SUCCESS;
  if ((Reader.State & SCARD_STATE_PRESENT) == 0) return SCARD_E_NO_SMARTCARD;
  if (Reader.State & SCARD_STATE_MUTE) return SCARD_W_UNRESPONSIVE_CARD;
  // An exclusive request (1) fails when anybody uses the card; a shared one fails only against an
  // exclusive user.
  TPcscDword InUse = EffectiveState(Reader);
  if ((InUse & SCARD_STATE_EXCLUSIVE) || (ShareMode == 1 && (InUse & SCARD_STATE_INUSE)))
    return SCARD_E_SHARING_VIOLATION;
  return SCARD_S_SUCCESS;
}

// One look at the records. ReadersAtStart: the reader count when the query began, which a
// pcsc-lite pseudo-reader compares with (it reports a change only to a query that waits).
TPcscResult GetStatusChange(TPcscHandle hContext, PSCardReaderStateA States, TPcscDword Count,
                            std::size_t ReadersAtStart) {
  // The context is checked at each look, so a query that waits also ends when its context stops
  // being valid. The test relies on SCARD_S_SUCCESS being 0.
  if (auto Result = CheckContext(hContext)) return Result;
  if (Count > 0 && States == nullptr) return SCARD_E_INVALID_PARAMETER;
  bool Changed = false;
  for (TPcscDword I = 0; I < Count; ++I) {
    auto &Record = States[I];
    // An error ends the look at once: records before this one are already filled in, later ones
    // are left as they were.
    if (Record.szReader == nullptr) return SCARD_E_INVALID_PARAMETER;
    if (IsPnpName(Record.szReader)) {
      Record.dwEventState = 0;
      if (kWindowsPnp) {
        // The reader count in the upper word, compared with the caller's; a change is marked.
        const TPcscDword Count = static_cast<TPcscDword>(World().Readers.size()) << 16;
        // With two readers Count is 0x00020000. A caller that passes 0x00020000 sees no change;
        // one that passes 0x00010000 gets 0x00020002, the low 2 being SCARD_STATE_CHANGED.
        const bool Differs = Record.dwCurrentState == SCARD_STATE_UNAWARE || (Record.dwCurrentState & 0xFFFF0000) != Count;
        Record.dwEventState = Count | (Differs ? SCARD_STATE_CHANGED : 0);
        Changed |= Differs;
      } else if (World().Readers.size() != ReadersAtStart) {
        // Only the number of readers is compared, so one reader added and another removed between
        // two looks cancel out.
        Record.dwEventState = SCARD_STATE_CHANGED;
        Changed = true;
      }
      // The pseudo-reader has no ATR, and its ATR fields keep what the caller had there.
      continue;
    }
    const TReader *Reader = FindReader(TPcscText(Record.szReader));
    if (Reader == nullptr) return SCARD_E_UNKNOWN_READER;
    TPcscDword State = EffectiveState(*Reader);
    // The reader's insertion and removal count, added to what a scripted state holds there.
    const TPcscDword Count = ((State >> 16) + Reader->EventCount) & 0xFFFF;
    // The count sits in the upper word and wraps at 16 bits. A state of 0x00010020 with an
    // EventCount of 2 becomes 0x00030020.
    State = (State & 0xFFFF) | (Count << 16);
    // The changed bit is left out on both sides, so a caller can pass the last dwEventState back
    // as dwCurrentState: 0x00030022 matches 0x00030020. SCARD_STATE_UNAWARE counts as different
    // whatever the reader's state.
    bool Differs = Record.dwCurrentState == SCARD_STATE_UNAWARE ||
                   (State & ~SCARD_STATE_CHANGED) != (Record.dwCurrentState & ~SCARD_STATE_CHANGED);
    Record.dwEventState = State | (Differs ? SCARD_STATE_CHANGED : 0);
    // Cleared first, so that a shorter ATR leaves no bytes of an earlier one behind it.
    std::memset(Record.rgbAtr, 0, MAX_ATR_SIZE);
    std::copy_n(Reader->Atr.begin(), std::min(Reader->Atr.size(), MAX_ATR_SIZE), Record.rgbAtr);
    // The copy is limited to MAX_ATR_SIZE, but a scripted ReportedAtr is passed on as it is, even
    // when it does not match the bytes written.
    Record.cbAtr = static_cast<TPcscDword>(Reader->ReportedAtr >= 0 ? Reader->ReportedAtr : Reader->Atr.size());
    Changed |= Differs;
  }
  // SCARD_E_TIMEOUT here means that nothing differs; WaitStatusChange takes it as the reason to
  // wait. An empty set of records gives it too.
  return Changed ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT;
}

}  // namespace


TPcscResult EstablishContext(TPcscDword Scope, TPcscHandle *hContext) {
  auto &W = World();
  if (hContext == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (!W.Running) return SCARD_E_NO_SERVICE;
  if (Scope > SCARD_SCOPE_SYSTEM) return SCARD_E_INVALID_VALUE;
  // A script can refuse one scope and leave the others working; an entry holding success lets the
  // call go on.
  if (auto Refused = W.EstablishResult.find(Scope); Refused != W.EstablishResult.end() && Refused->second)
    return Refused->second;
  *hContext = ++W.NextContext;
  // The context keeps the service run it was made in, which ties it to that run.
  W.Contexts[*hContext] = TContext{W.ServiceRun};
  return SCARD_S_SUCCESS;
}

TPcscResult ReleaseContext(TPcscHandle hContext) {
  auto It = World().Contexts.find(hContext);
  // The entry stays in the map after a release, marked, so a second release is told that the
  // handle is invalid.
  if (It == World().Contexts.end() || It->second.Released) return SCARD_E_INVALID_HANDLE;
  // Checked before the mark is set, so the answer describes the context as the caller left it. The
  // release takes effect even if the check fails.
  TPcscResult Result = CheckContext(hContext);
  It->second.Released = true;
  return Result;
}

TPcscResult Cancel(TPcscHandle hContext) {
  if (auto Result = CheckContext(hContext)) return Result;
  TContext &Context = World().Contexts[hContext];
  // The flag is set only if somebody waits. WaitStatusChange clears it when the last waiter has
  // left.
  Context.Cancelled = Context.Waiting > 0;  // ends the waits now, not a later one
  return SCARD_S_SUCCESS;
}

TPcscResult ListReaders(TPcscHandle hContext, TPcscChar *Buffer, TPcscDword *Size) {
  if (auto Result = CheckContext(hContext)) return Result;
  if (Size == nullptr) return SCARD_E_INVALID_PARAMETER;
  auto &W = World();
  // No readers is an error of its own, not an empty multi-string.
  if (W.Readers.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  std::vector<TPcscText> Names;
  for (const auto &Reader : W.Readers) Names.push_back(Reader.Text);
  TPcscText List = MultiString(Names);
  // The size query can be scripted to disagree with the real list. The sum is signed, so a list of
  // 5 with a delta of -7 gives 0 and does not wrap.
  if (Buffer == nullptr) {
    *Size = static_cast<TPcscDword>(std::max<std::int64_t>(0, std::int64_t(List.size()) + W.ListSizeDelta));
    return SCARD_S_SUCCESS;
  }
  // Writes what fits and then claims more than the capacity: a *Size of 10 with an extra of 5
  // comes back as 15, with success.
  if (W.ListFillExtra != 0) {
    std::copy_n(List.begin(), std::min<std::size_t>(List.size(), *Size), Buffer);
    *Size += static_cast<TPcscDword>(W.ListFillExtra);
    return SCARD_S_SUCCESS;
  }
  return AnswerBuffer(List, Buffer, Size);
}

TPcscResult ListReaderGroups(TPcscHandle hContext, TPcscChar *Buffer, TPcscDword *Size) {
  if (auto Lost = CheckContext(hContext)) return Lost;
  // Spelled out character by character, as TPcscChar need not be char and a plain literal would
  // not fit every width.
  static const TPcscChar kDefault[] = {'S', 'C', 'a', 'r', 'd', '$', 'D', 'e', 'f', 'a', 'u',
                                       'l', 't', 'R', 'e', 'a', 'd', 'e', 'r', 's', 0};
  return AnswerBuffer(MultiString({kDefault}), Buffer, Size);
}

TPcscResult ListCards(TPcscHandle hContext, TPcscChar *Buffer, TPcscDword *Size) {
  if (auto Lost = CheckContext(hContext)) return Lost;
  // The empty list still takes one character, its closing zero.
  return AnswerBuffer(MultiString({}), Buffer, Size);
}

TPcscResult UnknownCard(TPcscHandle hContext) {
  if (auto Lost = CheckContext(hContext)) return Lost;
  return SCARD_E_UNKNOWN_CARD;
}

// Looks until something differs, the timeout passes, the context is cancelled or the query fails.
TPcscResult WaitStatusChange(TLock &Lock, TPcscHandle hContext, TPcscDword Timeout, PSCardReaderStateA States,
                             TPcscDword Count) {
  constexpr TPcscDword kInfinite = 0xFFFFFFFF;
  // Fixed once before the loop, so wake-ups that bring nothing new do not lengthen the wait. An
  // infinite wait does not use it.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  const std::size_t ReadersAtStart = World().Readers.size();
  for (;;) {
    const TPcscResult Result = GetStatusChange(hContext, States, Count, ReadersAtStart);
    // Success and real errors end the query at the first look; a timeout of 0 never waits.
    if (Result != SCARD_E_TIMEOUT || Timeout == 0) return Result;
    TContext *Waiter = FindContext(hContext);
    if (Waiter == nullptr) return SCARD_E_INVALID_HANDLE;
    // A count, not a flag, since several threads may wait on one context.
    ++Waiter->Waiting;
    Waiter->WaitsIdle = Timeout >= FAKE_PERIODS.Listing;
    // The lock is held from the look until the wait gives it up, so no change can slip in between
    // unseen.
    Waiter->LookedAt = World().Generation;
    if (Timeout == kInfinite)
      World().Changed.wait(Lock.Get());
    else
      World().Changed.wait_until(Lock.Get(), Deadline);
    Lock.WaitWhileFrozen();  // a frozen service answers no waiting query either
    // The world may have been reset meanwhile: look the context up again.
    Waiter = FindContext(hContext);
    if (Waiter == nullptr) return SCARD_E_INVALID_HANDLE;
    --Waiter->Waiting;
    if (Waiter->Cancelled) {
      // A cancel reaches all who wait on the context: with two waiters the first leaves the flag
      // set for the second, and the second clears it.
      Waiter->Cancelled = Waiter->Waiting > 0;
      return SCARD_E_CANCELLED;
    }
    // One last look after the deadline, so a change that arrived just then is still reported;
    // otherwise this returns the timeout.
    if (Timeout != kInfinite && std::chrono::steady_clock::now() >= Deadline)
      return GetStatusChange(hContext, States, Count, ReadersAtStart);
  }
}

TPcscResult Connect(TPcscHandle hContext, const TPcscChar *Name, TPcscDword ShareMode, TPcscDword Preferred,
                    TPcscHandle *CardHandle, TPcscDword *ActiveProtocol) {
  if (auto Result = CheckContext(hContext)) return Result;
  if (Name == nullptr || CardHandle == nullptr || ActiveProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
  TReader *Reader = FindReader(TPcscText(Name));
  if (Reader == nullptr) return SCARD_E_UNKNOWN_READER;
  if (!ValidShareMode(ShareMode)) return SCARD_E_INVALID_VALUE;
  TPcscDword Protocol;
  // A script for this share mode replaces both the card check and the choice of protocol, so it
  // can connect where no card is present.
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
  // CardGeneration notes which card the connection was made to, so a later card in the same reader
  // can be told apart.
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
    // Otherwise the connection could block itself: its own use of the card would refuse a change
    // to exclusive.
    Card->Open = false;  // not counted as a user of the card while it is checked
    TPcscResult Ready = CardReady(*Reader, ShareMode);
    Card->Open = true;
    if (Ready != SCARD_S_SUCCESS) return Ready;
    Protocol = ChooseProtocol(*Reader, ShareMode, Preferred);
    if (Protocol == 0 && ShareMode != SCARD_SHARE_DIRECT) return SCARD_E_PROTO_MISMATCH;
  }
  // The connection changes only after every check has passed; a failed reconnect leaves mode,
  // protocol and card generation as they were.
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
  // Comes before the mark, so a disposition above 3 leaves the connection open.
  if (Disposition > 3) return SCARD_E_INVALID_VALUE;
  It->second.Open = false;
  return CheckContext(It->second.Context);
}

TPcscResult Status(TPcscHandle hCard, TPcscChar *Names, TPcscDword *NamesLength, TPcscDword *State,
                   TPcscDword *Protocol, std::uint8_t *Atr, TPcscDword *AtrLength) {
  TCard *Card;
  TReader *Reader;
  if (auto Result = FindCard(hCard, &Card, &Reader, true)) return Result;
  // A null length pointer skips its item. A name buffer that is too small ends the call before the
  // ATR, state and protocol are written.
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

TPcscResult Transmit(TPcscHandle hCard, const TSCardIoRequest *SendPci, const std::uint8_t *Send, TPcscDword SendLength,
                     std::uint8_t *Recv, TPcscDword *RecvLength) {
  TCard *Card;
  TReader *Reader;
  if (auto Result = FindCard(hCard, &Card, &Reader, true)) return Result;
  // A null receive buffer is an error here, so the size query that AnswerBuffer offers cannot be
  // reached from a transmit.
  if (SendPci == nullptr || RecvLength == nullptr || Recv == nullptr || (Send == nullptr && SendLength > 0))
    return SCARD_E_INVALID_PARAMETER;
  if (SendPci->Protocol != Card->Protocol || Card->Protocol == SCARD_PROTOCOL_UNDEFINED) return SCARD_E_PROTO_MISMATCH;
  TBytes Command(Send, Send + SendLength);
  TAnswer Answer{kDefaultCardAnswer};
  // An exact match wins wherever it stands. An empty key answers commands that have no match of
  // their own, and without one the default 6D 00 remains.
  for (const auto &[Key, Value] : Reader->Answers) {
    if (Key == Command) {
      Answer = Value;
      break;
    }
    if (Key.empty()) Answer = Value;
  }
  // Overrides the length of whichever answer was chosen; a scripted failure still returns without
  // a length.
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
  // Out may be null: without a scripted length the call then answers the size needed.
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

TPcscResult SetAttrib(TPcscHandle hCard, TPcscDword AttrId, const std::uint8_t *Attr, TPcscDword Length) {
  TCard *Card;
  TReader *Reader;
  if (auto Result = FindCard(hCard, &Card, &Reader, true)) return Result;
  if (Attr == nullptr) return SCARD_E_INVALID_PARAMETER;
  // Replaces what was scripted for this attribute, including a failure, so a later GetAttrib reads
  // back these bytes.
  Reader->Attributes[AttrId] = TAnswer{BytesOf(Attr, Length)};
  return SCARD_S_SUCCESS;
}

}  // namespace kx::fake::rm
