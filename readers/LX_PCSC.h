// Reader management: the reader manager (TPCSC), the monitor thread that waits for the reader
// set or a card to change (TReaderListThread), and the reader object that tracks the card in one
// reader (TPCSCReader).
//
// Threads: TPCSC and TPCSCReader live on the host thread. The monitor thread calls the binding
// only, and has the manager's handlers run on the host thread through platform::THandOver. A
// host callback runs on the host thread only, inside a TPCSC::TEntry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "events/LX_Events.h"
#include "pcsc/LX_PCSCDef.h"
#include "pcsc/LX_PCSCPnP.h"
#include "pcsc/LX_PCSCRaw.h"
#include "platform/messageloop.h"
#include "platform/method.h"
#include "platform/thread.h"
#include "tools/LX_Tools.h"

namespace kx {

enum TCardState : std::uint8_t {
  csUnknown = 0,
  csExclusive = 1,
  csShared = 2,
  csAvailable = 3,
  csBadCard = 4,
  csNoCard = 5,
};

class TPCSCReader;
class TPCSC;
using TOnPCSCReaderEvent = TMethod<void(TPCSCReader *PCSCReader)>;

// One reader and the card in it. Host thread only.
class TPCSCReader : public TObject {
 public:
  TPCSCReader(TReaderName AReaderName, TPCSCRaw *PCSCRaw);
  ~TPCSCReader() override;
  TPCSCReader(const TPCSCReader &) = delete;
  TPCSCReader &operator=(const TPCSCReader &) = delete;

  // One check by a status query of its own.
  void CheckCardState();
  // The check from the reader's record of a status query made elsewhere.
  void CheckCardState(const TSCardReaderStateA &State);

  // The operations on a connection. Every result is the resource manager's, unless said here.
  //
  // Connect: on an open connection succeeds and changes nothing (no call, same handle, protocol
  // and mode). Shared or exclusive asks for T=0 or T=1; direct asks for no protocol, and a
  // direct connection without one records prRaw. Refused: no handle, nothing recorded.
  TPcscResult Connect(std::uint32_t ShareMode);
  // Without a connection succeeds with no call. Otherwise the handle and protocol are dropped
  // whatever the resource manager answers.
  TPcscResult Disconnect(std::uint32_t Disposition);
  // Reconnects in shared mode with the connection's own protocol, resetting (WarmReset) or
  // unpowering the card, and records the protocol then active. Without a connection, or with
  // one of no protocol, SCARD_E_INVALID_PARAMETER and no call. Refused: the connection stays.
  TPcscResult ResetCard(bool WarmReset);
  // Both go to the resource manager with whatever handle there is; without a connection that is
  // NO_HANDLE, which it rejects. EndTransaction leaves the card.
  TPcscResult BeginTransaction();
  TPcscResult EndTransaction();
  // One exchange with the T=0 or T=1 send record of the connection. Transmit gives the whole
  // answer, status word included; TransmitSW strips the status word off DataOut into SW12 (an
  // answer shorter than two bytes gives empty DataOut and SW12 0). Without a connection, or over
  // one of another protocol, SCARD_E_INVALID_PARAMETER and no call. On failure DataOut is empty;
  // an answer length beyond the buffer fails with SCARD_E_INSUFFICIENT_BUFFER.
  TPcscResult TransmitSW(const TBytes &DataIn, TBytes &DataOut, std::uint16_t &SW12);
  TPcscResult Transmit(const TBytes &DataIn, TBytes &DataOut);
  // The same with the command as hex text.
  TPcscResult TransmitAsString(const std::u16string &DataIn, TBytes &DataOut);
  TPcscResult TransmitAsStringSW(const std::u16string &DataIn, TBytes &DataOut, std::uint16_t &SW12);
  // Driver function IOCtlCode (turned into the platform's control code). Goes to the resource
  // manager with whatever handle there is, NO_HANDLE without a connection. On failure DataOut is
  // empty; an answer longer than the buffer is cut to it.
  TPcscResult IOCTL(std::uint32_t IOCtlCode, const TBytes &DataIn, TBytes &DataOut);
  TPcscResult IOCTLString(std::uint32_t IOCtlCode, const std::u16string &DataIn, TBytes &DataOut);
  // Vendor name, display name, versions and serial number: seven calls in a fixed order, each
  // whatever the ones before answered, over a direct connection of its own or an open one, which
  // is closed at the end. A refused direct connection reads nothing; the display name falls back
  // to the reader name.
  void ReadReaderDetails();

  const std::u16string &ReaderName() const { return FReaderName.Text; }
  TCardState CardState() const { return FCardState; }
  const TBytes &ATR() const { return FATR; }
  std::u16string ATRasString() const;
  TPcscProtocol Protocol() const { return FProtocolType; }
  TPcscHandle CardHandle() const { return FCardHandle; }
  TOnPCSCReaderEvent OnCardStateChanged() const { return FOnCardStateChanged; }
  void SetOnCardStateChanged(TOnPCSCReaderEvent Value) { FOnCardStateChanged = Value; }
  const std::u16string &VendorName() const { return FVendorName; }
  const std::u16string &DisplayName() const { return FDisplayName; }
  std::int32_t DrvMajor() const { return FDrvMajor; }
  std::int32_t DrvMinor() const { return FDrvMinor; }
  std::int32_t FirmwareMajor() const { return FIFDMajor; }
  std::int32_t FirmwareMinor() const { return FIFDMinor; }

 private:
  friend class TPCSC;
  friend class TPCSCReaderTestAccess;  // tests read the fields that have no property

  TPcscResult InternalTransmit(const std::uint8_t *SendBuffer, std::uint32_t SendLength, std::uint8_t *RecvBuffer,
                               std::uint32_t &RecvLength, std::uint16_t &SW);
  // One exchange received straight into DataOut, cut to the whole answer; empty on failure.
  TPcscResult Exchange(const TBytes &DataIn, TBytes &DataOut, std::uint16_t &SW);
  TPcscResult InternalIOCTL(std::uint32_t Code, const std::uint8_t *InBuffer, std::uint32_t InSize,
                            std::uint8_t *OutBuffer, std::uint32_t &BytesReturned);
  bool ReadAttribDWord(std::uint32_t AttrId, std::uint32_t &Value);
  bool ReadAttribString(std::uint32_t AttrId, std::u16string &Value);
  void ClearCardInfo();
  // Moves to NewState with what entering it does, and raises the event where it is raised.
  void EnterCardState(TCardState NewState, const TSCardReaderStateA &State);
  // System scope first, then user scope; the user scope's result (and no context) when both
  // are refused.
  TPcscResult EstablishContext();
  // The reader goes away: a card it holds is reported removed, as the card check would.
  void CardGone();
  // The card could not be read however often it was tried: it is a bad card while it lies there.
  void CardUnreadable();
  // Moves to csNoCard or csBadCard: the card's data and connection go, and the event is raised.
  void LoseCard(TCardState NewState);
  bool ReadPending() const { return FReadFailures > 0; }

  TOnPCSCReaderEvent FOnCardStateChanged;
  TPCSCRaw *FPCSCRaw;
  TReaderName FReaderName;
  TCardState FCardState = csUnknown;
  TPcscHandle FCardHandle = NO_HANDLE;
  TPcscProtocol FProtocolType = prNC;
  TPcscHandle FPCSCDeviceContext = 0;
  std::u16string FVendorName;
  std::u16string FDisplayName;
  std::uint32_t FVendorIFDVersion = 0;
  std::int32_t FIFDMajor = 0;
  std::int32_t FIFDMinor = 0;
  std::int32_t FDrvMajor = 0;
  std::int32_t FDrvMinor = 0;
  std::u16string FSerial;
  bool FValidCard = false;
  TBytes FATR;
  bool FDirectMode = false;
  // The event state of the last status answer that told the card's state; its upper word is
  // the reader's count of card insertions and removals.
  TPcscDword FEventState = SCARD_STATE_UNAWARE;
  bool FCountOwed = false;  // that answer showed a card whose insertion it did not count yet
  TPcscResult FContextResult = SCARD_S_SUCCESS;  // of the context set-up at creation
  // Reads of the card now offered that failed, and when the next is due (the manager's).
  int FReadFailures = 0;
  std::chrono::steady_clock::time_point FReadDue;
  bool FUnreadable = false;  // the card lying there was given up as unreadable
  bool FFoundPending = false;  // its found event waits for the first report of its card (the manager's)
};

// Results by which the resource manager tells that a context is lost (the service stopped or
// restarted): Windows' three and pcsc-lite's two.
inline bool IsContextLost(TPcscResult Result) {
  return Result == SCARD_E_SERVICE_STOPPED || Result == ERROR_INVALID_HANDLE || Result == ERROR_BROKEN_PIPE ||
         Result == SCARD_E_NO_SERVICE || Result == SCARD_E_INVALID_HANDLE;
}

// The contexts a manager leaves at its destruction: the readers' and its own. A resource manager
// that does not answer (a frozen service) must not hold the destruction beyond its bound, so a
// manager whose monitor runs leaves them to the monitor thread, which releases them when its loop
// ends and the resource manager answers, or never if the process ends first. Filled by the host
// thread before Ready is set and the stop is requested; read by the monitor thread after its loop.
struct TLeftovers {
  std::vector<TPcscHandle> ReaderContexts;  // released first to last
  TPcscHandle ManagerContext = 0;           // then cancelled and released
  std::atomic<bool> Ready{false};

  void Release(const TPCSCRaw &PCSCRaw);
};

// The reader-list handler: reconciles the reader list with Readers, the resource manager's
// readers, when Listed (the monitor's wait listed them); otherwise it lists them into Readers
// itself. Readers are then what it reconciled with.
// Both handlers answer whether a reader waits to be tried again (for a context of its own, or
// a read of its card), which the next wait then leaves room for: at most a retry period.
using TOnReaderListChanged = TMethod<bool(TReaderNames &Readers, bool Listed)>;
// The card handler: the readers' records of a wait that saw a card change.
using TOnCardsChanged = TMethod<bool(const TReaderStates &States)>;
using TOnMonitorError = TMethod<void(const std::u16string &Text)>;
// The card-ID read for the host, at a card's arrival (Retry false) and again while it could not
// read the card; answers whether the card was read.
using TOnCardArrived = TMethod<bool(TObject *Sender, const std::u16string &ReaderName, bool Retry)>;
// A reader's own context: refused at the reader's creation (the result), or granted at last
// (SCARD_S_SUCCESS).
using TOnReaderContext = TMethod<void(TObject *Sender, const std::u16string &ReaderName, TPcscResult Result)>;

// The monitor thread: waits in one status query over the plug-and-play pseudo-reader and every
// known reader, and hands the manager's reader-list handler over to the host thread when the
// reader set changed, its card handler when a card changed. Idle, it costs nothing but the
// wait. Created not running; it asks for a context of its own once it runs. Once started it frees itself when its
// loop ends, and a thread that never ran is deleted by its owner, which releases the context with
// it. Its owner stops it with Terminate and then StopWaiting, which ends a wait under way.
class TReaderListThread : public platform::TThread {
 public:
  // What the owner keeps to end the monitor's wait: the thread's context while it has one.
  struct TWaker {
    std::shared_ptr<TPCSCRaw> PCSCRaw;
    std::atomic<TPcscHandle> Context{0};
    // Ends the monitor's wait under way, if any (any thread).
    void Wake() const;
  };
  // After the stop request: ends Monitor's wait, from a thread of its own so that a resource
  // manager that does not answer cannot hold the caller. Gives that thread's control (none when
  // no thread could be made and the wake was made here); it ends right after the monitor, at
  // the thread's stop request, or at the wake bound. The owner, done waiting for the monitor,
  // stops it and waits for it, so that it starts no call after the owner has gone: it may
  // then be held only inside one the resource manager has not answered.
  static std::optional<platform::TThreadControl> StopWaiting(const std::shared_ptr<const TWaker> &Waker,
                                                             const platform::TThreadControl &Monitor);

  // The binding is shared so that it stays loaded while this thread may still call it.
  TReaderListThread(std::shared_ptr<TPCSCRaw> PCSCRaw, platform::THandOver HandOver);
  ~TReaderListThread() override;

  TOnReaderListChanged OnReaderListChanged() const { return FOnReaderListChanged; }
  void SetOnReaderListChanged(TOnReaderListChanged Value) { FOnReaderListChanged = Value; }
  TOnCardsChanged OnCardsChanged() const { return FOnCardsChanged; }
  void SetOnCardsChanged(TOnCardsChanged Value) { FOnCardsChanged = Value; }
  // Handed over when the status query reports a lost context: the service lists no reader.
  TThreadMethod OnContextLost() const { return FOnContextLost; }
  void SetOnContextLost(TThreadMethod Value) { FOnContextLost = Value; }
  std::shared_ptr<const TWaker> Waker() const { return FWaker; }
  // Handed over, with the text, when a poll period fails with an error.
  TOnMonitorError OnError() const { return FOnError; }
  void SetOnError(TOnMonitorError Value) { FOnError = Value; }
  // What the owner leaves to be released when the loop ends; set before the start.
  void SetLeftovers(std::shared_ptr<TLeftovers> Value) { FLeftovers = std::move(Value); }

 protected:
  void Execute() override;

 private:
  bool Poll();
  // Hands over what the wait saw: the card changes, then a changed reader set. False once the
  // owner has cancelled.
  bool HandOverChanges();
  // The text of the error being handled.
  static std::u16string ErrorText();
  bool ReportError(const std::u16string &Text);
  void RunReportError();  // on the host thread, inside the hand-over
  void EstablishContext();
  void ReleaseContext();
  void ReleaseLeftovers();
  // Runs an assigned handler on the host thread; false once the owner has cancelled.
  bool HandOver(TThreadMethod Method) const;
  // Hands the reader-list handler over, with the readers the wait listed where it lists them; the
  // readers it reconciled with are what the next wait watches. False once the owner has cancelled.
  bool HandOverReaderListChanged();
  void RunReaderListChanged();  // on the host thread, inside the hand-over
  void RunCardsChanged();       // on the host thread, inside the hand-over

  std::shared_ptr<TPCSCRaw> FPCSCRaw;
  TPcscHandle FPCSCDeviceContext = 0;
  std::shared_ptr<TWaker> FWaker;
  TReaderStates FReaderStates;  // read on the host thread inside the card hand-over
  TOnCardsChanged FOnCardsChanged;
  TOnReaderListChanged FOnReaderListChanged;
  TThreadMethod FOnContextLost;
  TOnMonitorError FOnError;
  std::u16string FErrorText;  // filled before the report's hand-over, read inside it
  std::shared_ptr<TLeftovers> FLeftovers;
  platform::THandOver FHandOver;
  TPCSCPnP FPnP;
  // Filled on the host thread inside the hand-overs, which the monitor waits out before it reads.
  bool FRetryPending = false;
  bool FListed = false;
  TReaderNames FReconciledReaders;
};

using TReaderList = std::vector<std::pair<std::u16string, std::unique_ptr<TPCSCReader>>>;

// The reader manager. Host thread only, but for what the monitor thread shares (the binding).
class TPCSC : public TObject {
 public:
  // LibraryName: the resource manager's library; tests name a fake of their own.
  explicit TPCSC(const char *LibraryName = PCSC_LIBRARY_NAME);
  ~TPCSC() override;
  TPCSC(const TPCSC &) = delete;
  TPCSC &operator=(const TPCSC &) = delete;

  // Starts the monitor thread; a second call raises platform::EThreadError, and so does a
  // thread that cannot be created (a later call tries again).
  void Start();
  // True once Start has let go of the monitor thread, which then frees itself (it may be gone).
  bool MonitorReleased() const { return !FReaderListThread; }
  // One tick: delivers or drops the oldest queued event (TPCSCEventList::ProcessEvent), inside
  // a TEntry; whether one left the queue. Nothing without a resource manager.
  bool ProcessEvent();
  // The reader of that name in the reader list, or null.
  TPCSCReader *GetPCSCReader(const std::u16string &ReaderName) const;

  bool Valid() const { return FValid; }
  const TPeriods &Periods() const { return FPCSCRaw->Periods(); }
  const TReaderList &ReaderList() const { return FReaderList; }
  bool GetReaderDetails() const { return FGetReaderDetails; }
  void SetGetReaderDetails(bool Value) { FGetReaderDetails = Value; }
  TOnReaderEvent OnReaderFound() const { return FOnReaderFound; }
  void SetOnReaderFound(TOnReaderEvent Value) { FOnReaderFound = Value; }
  TOnReaderEvent OnReaderRemoved() const { return FOnReaderRemoved; }
  void SetOnReaderRemoved(TOnReaderEvent Value) { FOnReaderRemoved = Value; }
  TOnReaderEvent OnCardStateChanged() const { return FOnCardStateChanged; }
  void SetOnCardStateChanged(TOnReaderEvent Value) { FOnCardStateChanged = Value; }
  TOnCardInsertEvent OnCardInserted() const { return FOnCardInserted; }
  void SetOnCardInserted(TOnCardInsertEvent Value) { FOnCardInserted = Value; }
  TOnReaderEvent OnCardRemoved() const { return FOnCardRemoved; }
  void SetOnCardRemoved(TOnReaderEvent Value) { FOnCardRemoved = Value; }
  TOnReaderEvent OnCardError() const { return FOnCardError; }
  void SetOnCardError(TOnReaderEvent Value) { FOnCardError = Value; }
  // Raised at once, inside the card check, when a card-insert event is queued for the reader:
  // the card can be read while it is surely there, whenever its event is delivered. A card it
  // could not read is offered to it again while it lies there, with a back-off, and given up as
  // a bad card (a card error) after a few tries.
  TOnCardArrived OnCardArrived() const { return FOnCardArrived; }
  void SetOnCardArrived(TOnCardArrived Value) { FOnCardArrived = Value; }
  // Called at once when a reader found gets no context of its own, and again when a later try
  // gets one; its card is watched from then on.
  TOnReaderContext OnReaderContext() const { return FOnReaderContext; }
  void SetOnReaderContext(TOnReaderContext Value) { FOnReaderContext = Value; }
  // Raised whenever an event joins the queue, so that its owner can have it delivered.
  TNotifyEvent OnEventQueued() const { return FOnEventQueued; }
  void SetOnEventQueued(TNotifyEvent Value) { FOnEventQueued = Value; }
  std::size_t QueuedEvents() const { return FPCSCEventList ? FPCSCEventList->Count() : 0; }
  std::size_t QueuedCardInserts(const std::u16string &ReaderName) const {
    return FPCSCEventList ? FPCSCEventList->Count(evCardInsert, ReaderName) : 0;
  }

  // Called at once, never queued, with the text of an error that failed a poll period.
  TOnReaderEvent OnMonitorError() const { return FOnMonitorError; }
  void SetOnMonitorError(TOnReaderEvent Value) { FOnMonitorError = Value; }

  // Brackets a call on the host thread that can reach the host-facing slots: a delivery, the
  // card polling, or a call of the owner's own. A host may end the owner from inside one, while
  // the frames above still use the manager; so the owner frees it from OnIdle, which comes when
  // the outermost call has returned.
  class TEntry {
   public:
    explicit TEntry(TPCSC &AOwner, bool AHandOver = false);
    ~TEntry();
    TEntry(const TEntry &) = delete;
    TEntry &operator=(const TEntry &) = delete;

   private:
    TPCSC &FOwner;
    bool FOuterHandOver;
  };
  bool Entered() const { return FEntered > 0; }
  // Assigned by an owner that ends the manager once no call is under way; it may free the manager.
  void SetOnIdle(TNotifyEvent Value) { FOnIdle = Value; }

 private:
  friend class TPCSCTestAccess;  // tests drive the handlers without a monitor thread

  TPcscResult InitContext();
  TPcscResult EstablishContext();
  // The destruction's end of a running monitor, within its bound.
  void StopMonitor();
  // A new context in place of a lost one.
  TPcscResult RenewContext();
  void RenewLostContext();
  // Handlers the monitor thread hands over.
  bool ReaderListChanged(TReaderNames &Readers, bool Listed);
  bool CheckCards(const TReaderStates &States);
  bool RetryPending() const;  // what both handlers answer
  // The card-ID read for the host (OnCardArrived), and what follows from a failed one.
  void IdentifyCard(TPCSCReader &Reader, bool Retry);
  void ContextLost();
  void MonitorError(const std::u16string &Text);
  // Lists the readers into Names and reconciles the reader list with them.
  void UpdateReaderList(TReaderNames &Names);
  void ListReaders(TReaderNames &List);
  void ReconcileReaderList(const TReaderNames &Names);
  // Queues the found event of a reader still waiting for it; of every such reader, in list order.
  void ReportFound(TPCSCReader &Reader);
  void ReportFoundReaders();
  void ReaderCardStateChanged(TPCSCReader *Reader);
  // Adapters from the queue's delivery slots to the host-facing slots.
  void EventListCardInsert(const std::u16string &ReaderName, const std::u16string &ATR);
  void EventListCardRemove(const std::u16string &ReaderName);
  void EventListCardError(const std::u16string &ReaderName);
  void EventListReaderFound(const std::u16string &ReaderName);
  void EventListReaderRemoved(const std::u16string &ReaderName);
  void EventQueued();

  TOnReaderEvent FOnReaderFoundAsync;
  TOnReaderEvent FOnReaderRemovedAsync;
  TOnCardInsertEvent FOnCardInsertedAsync;
  TOnReaderEvent FOnCardRemovedAsync;
  TOnReaderEvent FOnCardErrorAsync;
  TOnReaderEvent FOnCardStateChanged;
  TOnReaderEvent FOnReaderFound;
  TOnReaderEvent FOnReaderRemoved;
  TOnCardInsertEvent FOnCardInserted;
  TOnReaderEvent FOnCardRemoved;
  TOnReaderEvent FOnCardError;
  TOnCardArrived FOnCardArrived;
  TOnReaderContext FOnReaderContext;
  TNotifyEvent FOnEventQueued;
  TOnReaderEvent FOnMonitorError;
  bool FValid = false;
  bool FContextGivenUp = false;  // the resource manager did not answer the context set-up in time
  TReaderList FReaderList;
  TPcscHandle FPCSCDeviceContext = NO_HANDLE;
  bool FContextLost = false;  // the monitor saw the service go, and this context with it
  // Shared with the monitor thread, which may outlive the manager inside the resource manager.
  std::shared_ptr<TPCSCRaw> FPCSCRaw;
  platform::THandOver FHandOver;  // the monitor's hand-overs, cancelled at destruction
  // Owned until started; from then on it frees itself and only its control is kept.
  std::unique_ptr<TReaderListThread> FReaderListThread;
  std::optional<platform::TThreadControl> FReaderListControl;
  std::shared_ptr<const TReaderListThread::TWaker> FReaderListWaker;
  std::shared_ptr<TLeftovers> FLeftovers = std::make_shared<TLeftovers>();
  bool FGetReaderDetails = true;
  std::unique_ptr<TPCSCEventList> FPCSCEventList;
  TReaderListQuery FListQuery;
  int FEntered = 0;
  bool FInHandOver = false;  // the innermost entry is a hand-over of the monitor thread
  TNotifyEvent FOnIdle;
};

}  // namespace kx
