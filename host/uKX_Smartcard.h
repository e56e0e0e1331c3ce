// The smartcard object behind IKX_Smartcard, its event sink and the exported function.
// Everything here runs on the host thread, the thread that called KX_SmartcardIntf.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "host/uKX_EventCallback.h"
#include "host/uKX_SmartcardIntf.h"
#include "platform/messageloop.h"
#include "platform/unknown.h"
#include "readers/LX_PCSC.h"

namespace kx {

class TSmartcard;

// Turns the reader manager's events into log lines and card identifiers for the host.
class TSmartcardEvent {
 public:
  explicit TSmartcardEvent(TSmartcard *ASmartcard) : FSmartcard(ASmartcard) {}

  void ReaderFound(TObject *Sender, const std::u16string &ReaderName);
  void ReaderRemoved(TObject *Sender, const std::u16string &ReaderName);
  // Reads the card's identifier with GET DATA while the card is there, for its insertion; false
  // when it could not. A read that succeeds on a retry, after the insertion was delivered, is
  // passed to the host at once.
  bool CardArrived(TObject *Sender, const std::u16string &ReaderName, bool Retry);
  // Passes the insertion and the identifier read for it to the host.
  void CardInserted(TObject *Sender, const std::u16string &ReaderName, const TBytes &ATR);
  void CardRemoved(TObject *Sender, const std::u16string &ReaderName);
  void CardError(TObject *Sender, const std::u16string &ReaderName);
  // An error that failed one poll period of the monitor: logged, monitoring goes on.
  void MonitorError(TObject *Sender, const std::u16string &Text);
  void ReaderContext(TObject *Sender, const std::u16string &ReaderName, TPcscResult Result);
  void CardStateChanged(TObject *Sender, const std::u16string &ReaderName);
  void EventQueued(TObject *Sender);
  void OnTimer(TObject *Sender);

 private:
  // The identifier by GET DATA: empty when the card gives no data, none when it cannot be read.
  std::optional<std::u16string> ReadCardID(const std::u16string &ReaderName) const;
  // The line, the event record and the callback.
  void ReportCardID(const std::u16string &ReaderName, const TBytes &ATR, const std::u16string &Identifier) const;
  // The identifier read when the card of the insertion being delivered arrived, if it could be.
  std::optional<std::u16string> TakeArrivedID(const std::u16string &ReaderName);

  TSmartcard *FSmartcard;  // the creator; not owned
  // Identifiers read when the cards arrived (none where the read failed, until a later read
  // succeeds), by reader, oldest first, until their insertions are delivered.
  std::unordered_map<std::u16string, std::deque<std::optional<std::u16string>>> FArrivedIDs;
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
