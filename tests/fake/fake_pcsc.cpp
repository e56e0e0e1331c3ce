// What the fake's 22 PC/SC exports do (fake_variant.cpp exports them under the platform's names):
// each takes the world's lock, records its call's arguments (fake_recorder.h), runs what the
// call does (fake_operations.h) unless a scripted failure takes its place (a scripted freeze
// holds it first), and records what it gave back. Which arguments each records is
// fake_world.h's contract with the tests.
#include <chrono>
#include <thread>

#include "tests/fake/fake_exports.h"
#include "tests/fake/fake_operations.h"
#include "tests/fake/fake_recorder.h"

using namespace kx;
using namespace kx::fake::rm;

// The new handle is recorded after the call has run, since it has no value before that.
TPcscLong KX_WINAPI FakeDo_SCardEstablishContext(TPcscDword Scope, const void *pReserved1, const void *pReserved2,
                                                      TPcscHandle *hContext) {
  TCallLock Lock;
  // No context exists yet, so the call is recorded under handle 0.
  TCall Call(Lock, "SCardEstablishContext", 0);
  Call.Arg("Scope", Scope).Set("pReserved1", pReserved1).Set("pReserved2", pReserved2);
  auto Result = Call.Run([&] { return EstablishContext(Scope, hContext); });
  return Call.Out("hContext", hContext).Done(Result);
}

TPcscLong KX_WINAPI FakeDo_SCardReleaseContext(TPcscHandle hContext) {
  TCallLock Lock;
  TCall Call(Lock, "SCardReleaseContext", hContext);
  // The inner Run finishes before Done records its result, and Done hands that result back to the
  // caller.
  return Call.Done(Call.Run([&] { return ReleaseContext(hContext); }));
}

TPcscLong KX_WINAPI FakeDo_SCardIsValidContext(TPcscHandle hContext) {
  TCallLock Lock;
  TCall Call(Lock, "SCardIsValidContext", hContext);
  // The check is the whole call: it answers as the other context calls do before their own work,
  // and changes no context.
  return Call.Done(Call.Run([&] { return CheckContext(hContext); }));
}

// The client library sends a cancel on to the service only for a context in a status query
// (pcsc-lite), and answers it at once otherwise, frozen service or not.
TPcscLong KX_WINAPI FakeDo_SCardCancel(TPcscHandle hContext) {
  // A plain TLock, because this call decides for itself whether a freeze holds it; the other
  // context calls, apart from the status query, take TCallLock.
  TLock Lock;
  // Asked under the lock, which the status query also holds when it registers itself. With a query
  // under way on a frozen service, the cancel waits for the thaw too.
  if (InStatusQuery(hContext)) Lock.WaitWhileFrozen();
  TCall Call(Lock, "SCardCancel", hContext);
  return Call.Done(Call.Run([&] { return Cancel(hContext); }));
}

// Releases nothing: the pointer is only recorded, and the answer depends on the context alone.
TPcscLong KX_WINAPI FakeDo_SCardFreeMemory(TPcscHandle hContext, const void *pMem) {
  TCallLock Lock;
  TCall Call(Lock, "SCardFreeMemory", hContext);
  Call.Set("pMem", pMem);
  return Call.Done(Call.Run([&] { return CheckContext(hContext); }));
}

TPcscLong KX_WINAPI FakeDo_SCardListReaders(TPcscHandle hContext, const TPcscChar *pGroups,
                                                         TPcscChar *pReaders, TPcscDword *SizeReaders) {
  TCallLock Lock;
  TCall Call(Lock, "SCardListReaders", hContext);
  // The size is recorded twice, here as the caller passed it and after the call under
  // "SizeReaders.out", because the call overwrites it.
  Call.Set("pGroups", pGroups).Set("pReaders", pReaders).Out("SizeReaders", SizeReaders);
  // Tells the two halves of the usual pair of calls apart: a null buffer asks for the size, any
  // other is to be filled.
  Call.Kind(pReaders ? "fill" : "size");
  // pGroups is recorded but not passed on, so the list holds all readers whatever groups were
  // named.
  auto Result = Call.Run([&] { return ListReaders(hContext, pReaders, SizeReaders); });
  return Call.Out("SizeReaders.out", SizeReaders).Done(Result);
}

TPcscLong KX_WINAPI FakeDo_SCardListReaderGroups(TPcscHandle hContext, TPcscChar *pGroups,
                                                              TPcscDword *SizeGroups) {
  TCallLock Lock;
  TCall Call(Lock, "SCardListReaderGroups", hContext);
  Call.Set("pGroups", pGroups).Out("SizeGroups", SizeGroups);
  // One built-in group is answered, so the result does not depend on the readers present.
  auto Result = Call.Run([&] { return ListReaderGroups(hContext, pGroups, SizeGroups); });
  return Call.Out("SizeGroups.out", SizeGroups).Done(Result);
}

TPcscLong KX_WINAPI FakeDo_SCardListCards(TPcscHandle hContext, const std::uint8_t *pAtr,
                                                       const TPcscGuid *pGuidInterfaces, TPcscDword GuidInterfacesCount,
                                                       TPcscChar *pCards, TPcscDword *SizeCards) {
  TCallLock Lock;
  TCall Call(Lock, "SCardListCards", hContext);
  // The ATR and the interfaces are recorded as pointers and a count only; what they point to is
  // not read and does not narrow the list.
  Call.Set("pAtr", pAtr).Set("pGuidInterfaces", pGuidInterfaces).Arg("GuidInterfacesCount", GuidInterfacesCount);
  Call.Set("pCards", pCards).Out("SizeCards", SizeCards);
  // With a valid context and size pointer the answer is an empty list, one closing zero, so a size
  // query gives 1.
  auto Result = Call.Run([&] { return ListCards(hContext, pCards, SizeCards); });
  return Call.Out("SizeCards.out", SizeCards).Done(Result);
}

TPcscLong KX_WINAPI FakeDo_SCardListInterfaces(TPcscHandle hContext, const TPcscChar *pCard,
                                                            TPcscGuid *pGuidInterfaces,
                                                            TPcscDword *GuidInterfacesCount) {
  TCallLock Lock;
  TCall Call(Lock, "SCardListInterfaces", hContext);
  // The card's name goes where other calls record their reader. GuidInterfacesCount is recorded
  // once, as it came in, because the call does not change it.
  Call.Reader(pCard).Set("pGuidInterfaces", pGuidInterfaces).Out("GuidInterfacesCount", GuidInterfacesCount);
  return Call.Done(Call.Run([&] { return UnknownCard(hContext); }));
}

TPcscLong KX_WINAPI FakeDo_SCardGetProviderId(TPcscHandle hContext, const TPcscChar *pCard,
                                                           TPcscGuid *GuidProviderId) {
  TCallLock Lock;
  TCall Call(Lock, "SCardGetProviderId", hContext);
  Call.Reader(pCard).Set("GuidProviderId", GuidProviderId);
  // GuidProviderId is never written, as the call ends in an error even with a valid context.
  return Call.Done(Call.Run([&] { return UnknownCard(hContext); }));
}

TPcscLong KX_WINAPI FakeDo_SCardLocateCards(TPcscHandle hContext, const TPcscChar *pCards,
                                                         PSCardReaderStateA pReaderStates,
                                                         TPcscDword ReaderStatesCount) {
  TCallLock Lock;
  TCall Call(Lock, "SCardLocateCards", hContext);
  // Only the pointer to the records and their number are kept; the records themselves are neither
  // read nor filled.
  Call.Reader(pCards).Set("pReaderStates", pReaderStates).Arg("ReaderStatesCount", ReaderStatesCount);
  return Call.Done(Call.Run([&] { return UnknownCard(hContext); }));
}

TPcscLong KX_WINAPI FakeDo_SCardGetStatusChange(TPcscHandle hContext, TPcscDword Timeout,
                                                             PSCardReaderStateA pReaderStates,
                                                             TPcscDword ReaderStatesCount) {
  TLock Lock;
  // Registered before the freeze is waited out, so that a cancel arriving meanwhile finds the
  // context in a query. It is declared after Lock and so destroyed before it, which keeps the end
  // of the query under the lock as well.
  const TStatusQuery Query(hContext);
  Lock.WaitWhileFrozen();
  TCall Call(Lock, "SCardGetStatusChange", hContext);
  Call.Arg("Timeout", Timeout).Arg("ReaderStatesCount", ReaderStatesCount);
  // Only the first record is written down, and only when there is one; without this test a null or
  // empty array would be read.
  if (pReaderStates != nullptr && ReaderStatesCount > 0) {
    // Taken before the call, to show the state the caller believed in; dwEventState below shows
    // what it was told.
    Call.Reader(pReaderStates[0].szReader).Arg("dwCurrentState", pReaderStates[0].dwCurrentState);
  }
  // The lock itself is handed in, since the wait has to give it up so that other calls can change
  // the world or cancel.
  auto Result = Call.Run([&] { return WaitStatusChange(Lock, hContext, Timeout, pReaderStates, ReaderStatesCount); });
  if (pReaderStates != nullptr && ReaderStatesCount > 0) {
    // Recorded whatever the result: after a failed query these may still be the values the caller
    // passed in.
    Call.Arg("dwEventState", pReaderStates[0].dwEventState).Arg("cbAtr", pReaderStates[0].cbAtr);
  }
  return Call.Done(Result);
}

TPcscLong KX_WINAPI FakeDo_SCardConnect(TPcscHandle hContext, const TPcscChar *pReader,
                                                     TPcscDword ShareMode, TPcscDword PreferredProtocols,
                                                     TPcscHandle *CardHandle, TPcscDword *ActiveProtocol) {
  TCallLock Lock;
  TCall Call(Lock, "SCardConnect", hContext);
  Call.Reader(pReader).Arg("ShareMode", ShareMode).Arg("PreferredProtocols", PreferredProtocols);
  // All arguments go to Connect unchecked; it tests the pointers itself, so a bad call is recorded
  // before it is refused.
  auto Result =
      Call.Run([&] { return Connect(hContext, pReader, ShareMode, PreferredProtocols, CardHandle, ActiveProtocol); });
  // Connect writes both outputs only on success, so after a failure the record shows what the
  // caller had in them.
  return Call.Out("CardHandle", CardHandle).Out("ActiveProtocol", ActiveProtocol).Done(Result);
}

TPcscLong KX_WINAPI FakeDo_SCardReconnect(TPcscHandle hCard, TPcscDword ShareMode, TPcscDword PreferredProtocols,
                                               TPcscDword dwInitialization, TPcscDword *ActiveProtocol) {
  TCallLock Lock;
  TCall Call(Lock, "SCardReconnect", hCard);
  // The caller gives only a handle, so the reader's name is looked up from the connection.
  Call.Reader(ReaderOf(hCard)).Arg("ShareMode", ShareMode).Arg("PreferredProtocols", PreferredProtocols);
  // Recorded only: Reconnect does not get it, so no reset or power-down of the card follows from
  // it.
  Call.Arg("dwInitialization", dwInitialization);
  auto Result = Call.Run([&] { return Reconnect(hCard, ShareMode, PreferredProtocols, ActiveProtocol); });
  return Call.Out("ActiveProtocol", ActiveProtocol).Done(Result);
}

TPcscLong KX_WINAPI FakeDo_SCardDisconnect(TPcscHandle hContext, TPcscDword Disposition) {
  TCallLock Lock;
  TCall Call(Lock, "SCardDisconnect", hContext);
  // hContext is a card handle here, despite its name. The reader is looked up before Disconnect
  // closes the connection.
  Call.Reader(ReaderOf(hContext)).Arg("Disposition", Disposition);
  return Call.Done(Call.Run([&] { return Disconnect(hContext, Disposition); }));
}

TPcscLong KX_WINAPI FakeDo_SCardBeginTransaction(TPcscHandle hContext) {
  TCallLock Lock;
  TCall Call(Lock, "SCardBeginTransaction", hContext);
  Call.Reader(ReaderOf(hContext));
  // Only the connection is checked. No transaction is kept, so a second connection that begins one
  // is not made to wait for the first.
  return Call.Done(Call.Run([&] { return CheckCard(hContext); }));
}

TPcscLong KX_WINAPI FakeDo_SCardEndTransaction(TPcscHandle hContext, TPcscDword Disposition) {
  TCallLock Lock;
  TCall Call(Lock, "SCardEndTransaction", hContext);
  // The disposition is recorded but has no effect on the card, and an end without a begin is not
  // noticed.
  Call.Reader(ReaderOf(hContext)).Arg("Disposition", Disposition);
  return Call.Done(Call.Run([&] { return CheckCard(hContext); }));
}

TPcscLong KX_WINAPI FakeDo_SCardStatus(TPcscHandle hCard, TPcscChar *pReaderNames,
                                                    TPcscDword *SizeReaderNames, TPcscDword *State,
                                                    TPcscDword *Protocol, std::uint8_t *pAtr, TPcscDword *AtrLen) {
  TCallLock Lock;
  TCall Call(Lock, "SCardStatus", hCard);
  // Both sizes are recorded before the call and again after it, as Status replaces each capacity
  // with the length needed.
  Call.Reader(ReaderOf(hCard)).Set("pReaderNames", pReaderNames).Out("SizeReaderNames", SizeReaderNames);
  Call.Set("pAtr", pAtr).Out("AtrLen", AtrLen);
  auto Result = Call.Run([&] { return Status(hCard, pReaderNames, SizeReaderNames, State, Protocol, pAtr, AtrLen); });
  // State and Protocol are outputs only, so they are recorded once, after the call. If a buffer
  // was too small they still hold the caller's values.
  Call.Out("SizeReaderNames.out", SizeReaderNames).Out("State", State).Out("Protocol", Protocol);
  return Call.Out("AtrLen.out", AtrLen).Done(Result);
}

// A slow card keeps its caller waiting, and nobody else: the world is not locked meanwhile.
static void WaitForSlowCard(TPcscHandle hCard) {
  // Copied out under the lock, because the reader may be gone once the lock is given up.
  std::uint32_t Delay = 0;
  {
    TLock Lock;
    // A handle whose reader is not found leaves the delay at 0; the error itself comes from the
    // transmit that follows.
    if (const TReader *Reader = FindReader(ReaderOf(hCard).c_str())) Delay = Reader->AnswerDelayMs;
  }
  if (Delay) std::this_thread::sleep_for(std::chrono::milliseconds(Delay));
}

TPcscLong KX_WINAPI FakeDo_SCardTransmit(TPcscHandle hCard, const TSCardIoRequest *PioSendPci,
                                              const std::uint8_t *pSendBuffer, TPcscDword SizeSendBuffer,
                                              TSCardIoRequest *PioRecvPci, std::uint8_t *pRecvBuffer,
                                              TPcscDword *SizeRecvBuffer) {
  // Has to come before the lock below, or the sleep would hold up every other call. Transmit looks
  // the connection up afresh afterwards, so a card removed during the delay is noticed.
  WaitForSlowCard(hCard);
  TCallLock Lock;
  TCall Call(Lock, "SCardTransmit", hCard);
  Call.Reader(ReaderOf(hCard)).Set("PioSendPci", PioSendPci);
  // The header is read only when there is one; Transmit refuses a null one later, after the call
  // has been recorded.
  if (PioSendPci != nullptr)
    Call.Arg("PioSendPci.Protocol", PioSendPci->Protocol).Arg("PioSendPci.Size", PioSendPci->Size);
  // The command's bytes are recorded along with their length. PioRecvPci is noted as a pointer and
  // never filled in.
  Call.Data(pSendBuffer, SizeSendBuffer).Arg("SizeSendBuffer", SizeSendBuffer).Set("PioRecvPci", PioRecvPci);
  // Holds the capacity at this point; "SizeRecvBuffer.out" below holds the answer's length, which
  // a script may set beyond that capacity.
  Call.Set("pRecvBuffer", pRecvBuffer).Out("SizeRecvBuffer", SizeRecvBuffer);
  auto Result =
      Call.Run([&] { return Transmit(hCard, PioSendPci, pSendBuffer, SizeSendBuffer, pRecvBuffer, SizeRecvBuffer); });
  return Call.Out("SizeRecvBuffer.out", SizeRecvBuffer).Done(Result);
}

TPcscLong KX_WINAPI FakeDo_SCardControl(TPcscHandle hContext, TPcscDword IoCtl, const void *pInBuffer,
                                             TPcscDword SizeInBuffer, void *pOutBuffer, TPcscDword SizeOutBuffer,
                                             TPcscDword *BytesRet) {
  TCallLock Lock;
  TCall Call(Lock, "SCardControl", hContext);
  Call.Reader(ReaderOf(hContext)).Arg("IoCtl", IoCtl).Set("pInBuffer", pInBuffer).Arg("SizeInBuffer", SizeInBuffer);
  // The input is recorded as bytes for the tests; Control picks its answer by the code alone, not
  // by this data.
  Call.Data(static_cast<const std::uint8_t *>(pInBuffer), SizeInBuffer);
  Call.Set("pOutBuffer", pOutBuffer).Arg("SizeOutBuffer", SizeOutBuffer);
  auto Result =
      Call.Run([&] { return Control(hContext, IoCtl, pInBuffer, SizeInBuffer, pOutBuffer, SizeOutBuffer, BytesRet); });
  // There is no earlier entry for BytesRet, as the capacity comes separately in SizeOutBuffer.
  return Call.Out("BytesRet", BytesRet).Done(Result);
}

TPcscLong KX_WINAPI FakeDo_SCardGetAttrib(TPcscHandle hCard, TPcscDword AttrId, std::uint8_t *pAttr,
                                               TPcscDword *SizeAttr) {
  TCallLock Lock;
  TCall Call(Lock, "SCardGetAttrib", hCard);
  // SizeAttr is the capacity on the way in and the length on the way out, hence the second entry
  // after the call.
  Call.Reader(ReaderOf(hCard)).Arg("AttrId", AttrId).Set("pAttr", pAttr).Out("SizeAttr", SizeAttr);
  auto Result = Call.Run([&] { return GetAttrib(hCard, AttrId, pAttr, SizeAttr); });
  return Call.Out("SizeAttr.out", SizeAttr).Done(Result);
}

TPcscLong KX_WINAPI FakeDo_SCardSetAttrib(TPcscHandle hCard, TPcscDword AttrId, const std::uint8_t *pAttr,
                                               TPcscDword AttrLen) {
  TCallLock Lock;
  TCall Call(Lock, "SCardSetAttrib", hCard);
  Call.Reader(ReaderOf(hCard)).Arg("AttrId", AttrId).Data(pAttr, AttrLen).Arg("AttrLen", AttrLen);
  // The value is stored with the reader and not with the connection, so another connection to the
  // same reader can get it too.
  return Call.Done(Call.Run([&] { return SetAttrib(hCard, AttrId, pAttr, AttrLen); }));
}
