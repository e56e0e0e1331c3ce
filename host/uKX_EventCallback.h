// The host's event callback (KX_SetEventCallback): each reader and card event as a KX_Event
// record naming its reader, for hosts that follow several readers. Host thread only.
#pragma once

#include <string>

#include "events/LX_Events.h"
#include "host/uKX_SmartcardIntf.h"
#include "tools/LX_Tools.h"

namespace kx {

class TEventCallback {
 public:
  void Set(TEventCallbackCode Code, void *Data) {
    FCode = Code;
    FData = Data;
  }
  void Clear() { Set(nullptr, nullptr); }

  // Calls the host, if it installed a callback, with one record; its texts live for the call.
  // A card insertion's record carries how the read of its UID ended.
  void Report(std::int32_t Kind, const std::u16string &Reader, const std::u16string &CardID = {},
              const TBytes &ATR = {}, const TCardRead *Read = nullptr) const;

 private:
  TEventCallbackCode FCode = nullptr;
  void *FData = nullptr;
};

}  // namespace kx
