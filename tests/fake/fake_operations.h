// What each PC/SC function does to the world, with the world's lock held; fake_pcsc.cpp records
// the call around it. The answers follow the platform's resource manager where the two differ
// (fake_world.h describes the world they play). A status query with nothing to report waits for
// its timeout (none with INFINITE), looking again after every call and every change of the
// world, and ends early with SCARD_E_CANCELLED when SCardCancel names its context.
#pragma once

#include "pcsc/LX_PCSCDef.h"
#include "tests/fake/fake_state.h"

namespace kx::fake::rm {

TPcscResult EstablishContext(TPcscDword Scope, TPcscHandle *hContext);
TPcscResult ReleaseContext(TPcscHandle hContext);  // its connections end with it
TPcscResult Cancel(TPcscHandle hContext);          // ends the status queries waiting now

TPcscResult ListReaders(TPcscHandle hContext, TPcscChar *Buffer, TPcscDword *Size);
TPcscResult ListReaderGroups(TPcscHandle hContext, TPcscChar *Buffer, TPcscDword *Size);
// The fake knows no card types: an empty card list, and no card to describe or locate.
TPcscResult ListCards(TPcscHandle hContext, TPcscChar *Buffer, TPcscDword *Size);
TPcscResult UnknownCard(TPcscHandle hContext);

TPcscResult WaitStatusChange(TLock &Lock, TPcscHandle hContext, TPcscDword Timeout, PSCardReaderState States,
                             TPcscDword Count);

TPcscResult Connect(TPcscHandle hContext, const TPcscChar *Name, TPcscDword ShareMode, TPcscDword Preferred,
                    TPcscHandle *CardHandle, TPcscDword *ActiveProtocol);
TPcscResult Reconnect(TPcscHandle hCard, TPcscDword ShareMode, TPcscDword Preferred, TPcscDword *ActiveProtocol);
TPcscResult Disconnect(TPcscHandle hCard, TPcscDword Disposition);
TPcscResult Status(TPcscHandle hCard, TPcscChar *Names, TPcscDword *NamesLength, TPcscDword *State,
                   TPcscDword *Protocol, std::uint8_t *Atr, TPcscDword *AtrLength);
TPcscResult Transmit(TPcscHandle hCard, const TSCardIoRequest *SendPci, const std::uint8_t *Send, TPcscDword SendLength,
                     std::uint8_t *Recv, TPcscDword *RecvLength);
TPcscResult Control(TPcscHandle hCard, TPcscDword Code, const void *In, TPcscDword InLength, void *Out,
                    TPcscDword OutCapacity, TPcscDword *Returned);
TPcscResult GetAttrib(TPcscHandle hCard, TPcscDword AttrId, std::uint8_t *Attr, TPcscDword *Length);
TPcscResult SetAttrib(TPcscHandle hCard, TPcscDword AttrId, const std::uint8_t *Attr, TPcscDword Length);

}  // namespace kx::fake::rm
