// The smartcard object behind IKX_Smartcard, its event sink and the exported function.
// Everything here runs on the host thread, the thread that called KX_SmartcardIntf.
#pragma once

#include <memory>
#include <string>

#include "host/uKX_EventCallback.h"
#include "host/uKX_SmartcardIntf.h"
#include "platform/messageloop.h"
#include "platform/unknown.h"
#include "readers/LX_PCSC.h"

namespace kx {

class TSmartcard;

// Turns the reader manager's events into log lines and card identifiers for the host. The card
// events carry the read of the card's UID; nothing here calls the resource manager or a card.
class TSmartcardEvent {
 public:
  explicit TSmartcardEvent(TSmartcard *ASmartcard) : FSmartcard(ASmartcard) {}

  void ReaderFound(TObject *Sender, const std::u16string &ReaderName);
  void ReaderRemoved(TObject *Sender, const std::u16string &ReaderName);
  // Passes the insertion and the identifier read for it to the host.
  void CardInserted(TObject *Sender, const std::u16string &ReaderName, const TBytes &ATR, const TCardRead &Read);
  // A card read on a later try than its insertion's.
  void CardID(TObject *Sender, const std::u16string &ReaderName, const TBytes &ATR, const TCardRead &Read);
  void CardRemoved(TObject *Sender, const std::u16string &ReaderName);
  void CardError(TObject *Sender, const std::u16string &ReaderName);
  // An error that failed one poll period of the monitor: logged, monitoring goes on.
  void MonitorError(TObject *Sender, const std::u16string &Text);
  void ReaderContext(TObject *Sender, const std::u16string &ReaderName, TPcscResult Result);
  void ServiceCame(TObject *Sender);
  void CardStateChanged(TObject *Sender, const std::u16string &ReaderName, TCardState State);
  void EventQueued(TObject *Sender);
  void OnTimer(TObject *Sender);

 private:
  // The line, the event record and the callback.
  void ReportCardID(const std::u16string &ReaderName, const TBytes &ATR, const std::u16string &Identifier) const;

  TSmartcard *FSmartcard;  // the creator; not owned
};

// Owns the reader manager, the event sink and the timer, which ticks while events are queued:
// at once when none was delivered in the last 100 ms, then every 100 ms until the queue is
// empty. Reference counting has no effect on it: only Free (slot 6) ends it.
class TSmartcard : public platform::TInterfacedPersistent {
 public:
  TSmartcard();
  ~TSmartcard() override;

  // The interface the export hands out.
  IKX_Smartcard *Intf() { return reinterpret_cast<IKX_Smartcard *>(FIntf); }
  // The object behind an interface the export handed out; none once it was freed.
  static TSmartcard *Alive(IKX_Smartcard *This);
  void SetEventCallback(TEventCallbackCode Code, void *Data);

 private:
  friend class TSmartcardEvent;

  static TSmartcard *FromIntf(IKX_Smartcard *This);
  // Slots 3-6; nothing raised inside them leaves them.
  static void KX_REGISTER_POP SetLogCallbackSlot(IKX_Smartcard *This, TLogCallback Callback);
  static void KX_REGISTER StartSlot(IKX_Smartcard *This);
  static void KX_REGISTER_POP SetCardIDCallbackSlot(IKX_Smartcard *This, TCardIDCallback Callback);
  static void KX_REGISTER FreeSlot(IKX_Smartcard *This);
  static const IKX_SmartcardVtbl Vtbl;

  void Start();
  // Ends the object: at once, or, called from inside a callback, once the library's calls
  // above it have returned. No callback comes after it.
  void Free();
  void Idle(TObject *Sender);  // the deferred end
  void Log(const std::u16string &Msg) const;
  void CardID(const std::u16string &ID) const;  // empty ID: a card was removed

  std::unique_ptr<TPCSC> FPCSC;
  TLogCallback FLogCallback{};
  TCardIDCallback FCardIDCallback{};
  TEventCallback FEventCallback;
  std::unique_ptr<TSmartcardEvent> FSmartcardEvent;
  std::unique_ptr<platform::TTimer> FTimer;
  bool FFreed = false;  // Free was called; the object goes when the calls under way return
  // Outlives the object: Free leaves it behind with slots that do nothing (see Retire).
  platform::TInterfaceRef *FIntf;
};

}  // namespace kx
