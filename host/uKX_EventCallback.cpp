/*
 * Packs one reader or card event into a KX_Event on the stack and passes it to the host's
 * installed function, which the export below sets.
 */
#include "host/uKX_EventCallback.h"

#include "host/uKX_Smartcard.h"
#include "platform/bstr.h"

namespace kx {

void TEventCallback::Report(std::int32_t Kind, const std::u16string &Reader, const std::u16string &CardID,
                            const TBytes &ATR, const TCardRead *Read) const {
  const TEventCallbackCode Code = FCode;
  if (!Code) return;
  // Both texts must outlive the call, as the record holds only their pointers.
  const platform::TBstr ReaderText(Reader);
  const platform::TBstr CardIDText(CardID);
  KX_Event Event{};
  Event.Size = sizeof Event;
  Event.Kind = Kind;
  Event.Reader = ReaderText.Get();
  Event.CardID = CardIDText.Get();
  Event.ATR = ATR.empty() ? nullptr : ATR.data();
  Event.ATRLength = static_cast<std::uint32_t>(ATR.size());
  // Without a read these fields stay zero, which is KX_READ_NONE.
  if (Read) {
    // Passed on as a number, so the rk values must match KX_READ_....
    Event.Read = Read->Kind;
    Event.Result = Read->Kind == rkFailed ? Read->Result : 0;
    Event.SW12 = Read->Kind == rkNoData ? Read->SW12 : 0;
    Event.Retrying = Read->Kind != rkID && Read->Retrying ? 1 : 0;
  }
  Code(FData, &Event);
}

}  // namespace kx

// A freed object's interface record stays behind with no owner, so a late call is refused
// rather than reaching freed memory.
extern "C" KX_API std::int32_t KX_REGISTER KX_SetEventCallback(IKX_Smartcard *Card, TEventCallbackCode Code,
                                                                void *Data) {
  // Null for a null Card, and for a freed one, whose Owner Retire cleared.
  kx::TSmartcard *Owner = kx::TSmartcard::Alive(Card);
  if (!Owner) return -1;
  Owner->SetEventCallback(Code, Data);
  return 0;
}
