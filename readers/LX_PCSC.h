// Reader management: the reader manager (TPCSC), the monitor thread that waits for the reader
// set or a card to change (TReaderListThread), and the reader object that tracks the card in one
// reader (TPCSCReader).
//
// Threads: TPCSC lives on the host thread and makes no call of the resource manager. The
// monitor thread runs the reader watch (TReaderWatch: the reader list, every TPCSCReader, the
// card checks); a card's UID is read on a thread of its own (TCardReadThread), so that a slow
// card holds nothing but its own report. What they detect goes to the host thread through the
// mailbox (TMailbox), which posts its delivery there and never waits for it. A host callback
// runs on the host thread only, inside a TPCSC::TEntry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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
class TReaderWatch;
using TOnPCSCReaderEvent = TMethod<void(TPCSCReader *PCSCReader)>;
using TOnCardStateEvent = TMethod<void(TObject *Sender, const std::u16string &ReaderName, TCardState State)>;

// A card read under way (TCardReadThread): the connection is the read's until it is done, and
// nobody else touches it meanwhile. A card that goes before the read is done is the read's
// to let go of.
struct TCardReadJob {
  std::mutex Mutex;
  bool Done = false;       // the read thread is done with the reader
  bool Read = false;       // then: the UID was read, or the card answered without one
  bool Abandoned = false;  // the card went before the read was done: the read disconnects
  bool IsDone() {
    const std::lock_guard Lock(Mutex);
    return Done;
  }
};

// One reader and the card in it. One thread at a time: the monitor's (the watch's), a card
// read's while one is under way.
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
  friend class TReaderWatch;
  friend class TCardReadThread;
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
  // A connection a read still holds is left to it.
  void LoseCard(TCardState NewState);
  bool ReadPending() const { return FReadFailures > 0; }
  bool Reading() const { return FRead != nullptr; }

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
  // Reads of the card now offered that failed, and when the next is due (the watch's).
  int FReadFailures = 0;
  std::chrono::steady_clock::time_point FReadDue;
  std::shared_ptr<TCardReadJob> FRead;  // the read under way, shared with its thread
  bool FUnreadable = false;  // the card lying there was given up as unreadable
  bool FFoundPending = false;  // its found event waits for the first report of its card (the watch's)
};

// Results by which the resource manager tells that a context is lost (the service stopped or
// restarted): Windows' three and pcsc-lite's two.
inline bool IsContextLost(TPcscResult Result) {
  return Result == SCARD_E_SERVICE_STOPPED || Result == ERROR_INVALID_HANDLE || Result == ERROR_BROKEN_PIPE ||
         Result == SCARD_E_NO_SERVICE || Result == SCARD_E_INVALID_HANDLE;
}

// The reader-list handler: reconciles the reader list with Readers, the resource manager's
// readers, when Listed (the monitor's wait listed them); otherwise it lists them into Readers
// itself. Readers are then what it reconciled with.
// Both handlers answer whether a reader waits to be tried again (for a context of its own, or
// a read of its card), which the next wait then leaves room for: at most a retry period.
using TOnReaderListChanged = TMethod<bool(TReaderNames &Readers, bool Listed)>;
// The card handler: the readers' records of a wait that saw a card change.
using TOnCardsChanged = TMethod<bool(const TReaderStates &States)>;
using TOnMonitorError = TMethod<void(const std::u16string &Text)>;
// A reader's own context: refused at the reader's creation (the result), or granted at last
// (SCARD_S_SUCCESS).
using TOnReaderContext = TMethod<void(TObject *Sender, const std::u16string &ReaderName, TPcscResult Result)>;

// The monitor thread: waits in one status query over the plug-and-play pseudo-reader and every
// known reader, and runs its reader-list handler when the reader set changed, its card handler
// when a card changed, on this thread. Idle, it costs nothing but the wait. Created not running;
// it asks for a context of its own once it runs, and while the service refuses one it tries
// again after a back-off of at most a second (Windows: at the service's started event where
// winscard has it). Once started it frees itself when its loop ends, and with it what it was
// given to keep (the reader watch); a thread that never ran is deleted by its owner, which
// releases the context with it. Its owner stops it with Terminate and then StopWaiting, which
// ends a wait under way.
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
  // The text of the error being handled, as it is reported.
  static std::u16string ErrorText();

  // The binding is shared so that it stays loaded while this thread may still call it.
  explicit TReaderListThread(std::shared_ptr<TPCSCRaw> PCSCRaw);
  ~TReaderListThread() override;

  TOnReaderListChanged OnReaderListChanged() const { return FOnReaderListChanged; }
  void SetOnReaderListChanged(TOnReaderListChanged Value) { FOnReaderListChanged = Value; }
  TOnCardsChanged OnCardsChanged() const { return FOnCardsChanged; }
  void SetOnCardsChanged(TOnCardsChanged Value) { FOnCardsChanged = Value; }
  // Run when the status query reports a lost context: the service lists no reader.
  TThreadMethod OnContextLost() const { return FOnContextLost; }
  void SetOnContextLost(TThreadMethod Value) { FOnContextLost = Value; }
  // Run when the thread gets its first context.
  TThreadMethod OnServiceCame() const { return FOnServiceCame; }
  void SetOnServiceCame(TThreadMethod Value) { FOnServiceCame = Value; }
  std::shared_ptr<const TWaker> Waker() const { return FWaker; }
  // Run, with the text, when a poll period fails with an error.
  TOnMonitorError OnError() const { return FOnError; }
  void SetOnError(TOnMonitorError Value) { FOnError = Value; }
  // What the handlers use, kept until the loop has ended and freed then; set before the start.
  void SetKept(std::shared_ptr<void> Value) { FKept = std::move(Value); }

 protected:
  void Execute() override;

 private:
  bool Poll();
  // Runs the handlers for what the wait saw: the card changes, then a changed reader set.
  void HandleChanges();
  void ReportError(const std::u16string &Text);
  void EstablishContext();
  // Without a context: waits for the service to offer one (its started event, or the back-off).
  void AwaitService();
  void ReleaseContext();
  // The reader-list handler, with the readers the wait listed where it lists them; the readers
  // it reconciled with are what the next wait watches.
  void HandleReaderListChanged();

  std::shared_ptr<TPCSCRaw> FPCSCRaw;
  TPcscHandle FPCSCDeviceContext = 0;
  std::shared_ptr<TWaker> FWaker;
  TReaderStates FReaderStates;
  TOnCardsChanged FOnCardsChanged;
  TOnReaderListChanged FOnReaderListChanged;
  TThreadMethod FOnContextLost;
  TThreadMethod FOnServiceCame;
  TOnMonitorError FOnError;
  std::shared_ptr<void> FKept;
  TPCSCPnP FPnP;
  bool FRetryPending = false;  // what the last handler answered
  bool FHadContext = false;    // a context was granted once
  std::uint32_t FServiceWait = 0;  // the back-off while the service refuses a context
  TReaderNames FReconciledReaders;
};

using TReaderList = std::vector<std::pair<std::u16string, std::shared_ptr<TPCSCReader>>>;

// What the library's threads hand to the host thread, in the order they found it out.
struct TPosted {
  enum TKind : std::uint8_t {
    Queued,         // for the queue: Event (a card-insert event's read filled by its read)
    CardRead,       // a card's later read (Event holds the reader, ATR and read), for the queue
    CardState,      // at once: the reader's card entered State
    ReaderContext,  // at once: the reader's own context refused (Result) or granted at last
    MonitorError,   // at once: Text failed a poll period
    ServiceCame,    // at once: the service granted a context after refusing one
    ReaderKnown,    // the reader joined the reader list
    ReaderGone,     // the reader left it
  };
  TKind Kind = Queued;
  std::u16string Reader;  // the reader concerned; none for MonitorError and ServiceCame
  std::u16string Text;
  TCardState State = csUnknown;
  TPcscResult Result = SCARD_S_SUCCESS;
  std::unique_ptr<TPCSCEvent> Event;
  bool Pending = false;  // a card read under way fills it in; its reader's later items wait
};

// The hand-over of what the library detects to the host thread: any thread posts, in order;
// the host thread takes what is ready when the posted Deliver runs there. Nobody waits for the
// host: a post wakes it and returns. Items are taken in order; a reader with a card read under
// way keeps all of its items until the read is done, while other readers' items pass them.
class TMailbox {
 public:
  TMailbox(platform::THandOver HandOver, TThreadMethod Deliver)
      : FHandOver(std::move(HandOver)), FDeliver(Deliver) {}

  // Items found out together, which no delivery takes apart.
  void Post(std::vector<std::shared_ptr<TPosted>> Items);
  // Makes a pending item ready (any thread).
  void Complete(const std::shared_ptr<TPosted> &Item, const TCardRead &Read);
  // Host thread: the items ready, oldest first, out of the mailbox.
  std::vector<std::shared_ptr<TPosted>> Take();

 private:
  void Wake(std::unique_lock<std::mutex> &Lock);

  const platform::THandOver FHandOver;
  const TThreadMethod FDeliver;
  std::mutex FMutex;
  std::deque<std::shared_ptr<TPosted>> FItems;
  bool FWoken = false;  // a delivery is posted and has not taken the items yet
};

// The reader manager's working half, on the monitor thread (or on the thread of a test while no
// monitor runs): the reader list with its reader objects, the handlers the monitor runs, the
// manager's context, the card reads. Whatever a host is told goes through the mailbox. The
// monitor keeps it until its loop ends; so a resource manager that does not answer holds only
// the monitor and the reads, never the manager's destruction. Its destruction releases the
// readers' contexts, first to last, then cancels and releases the manager's.
class TReaderWatch {
 public:
  TReaderWatch(std::shared_ptr<TPCSCRaw> PCSCRaw, std::shared_ptr<TMailbox> Mailbox, TPcscHandle Context);
  ~TReaderWatch();
  TReaderWatch(const TReaderWatch &) = delete;
  TReaderWatch &operator=(const TReaderWatch &) = delete;

  // Handlers the monitor runs.
  bool ReaderListChanged(TReaderNames &Readers, bool Listed);
  bool CheckCards(const TReaderStates &States);
  void ContextLost();
  void ServiceCame();
  void MonitorError(const std::u16string &Text);

  TPCSCReader *GetPCSCReader(const std::u16string &ReaderName) const;
  const TReaderList &ReaderList() const { return FReaderList; }
  TPcscHandle Context() const { return FPCSCDeviceContext; }
  // Set before the monitor starts, or from any thread while it runs.
  std::atomic<bool> ReadCards{false};      // read each card's UID (GET DATA) for the host
  std::atomic<bool> GetReaderDetails{true};

 private:
  friend class TPCSCTestAccess;

  TPcscResult EstablishContext();
  TPcscResult RenewContext();
  void RenewLostContext();
  bool HasContext() const { return FPCSCDeviceContext != 0 && FPCSCDeviceContext != NO_HANDLE; }
  bool RetryPending() const;
  // A read done: what follows from it, on this thread.
  void ReadDone(TPCSCReader &Reader);
  // Starts the read of the card in Reader, which holds the reader's items that follow until done.
  void ReadCard(TPCSCReader &Reader, bool Retry);
  void UpdateReaderList(TReaderNames &Names);
  void ListReaders(TReaderNames &List);
  void ReconcileReaderList(const TReaderNames &Names);
  void ReportFound(TPCSCReader &Reader);
  void ReportFoundReaders();
  void ReaderCardStateChanged(TPCSCReader *Reader);
  void Queue(std::unique_ptr<TPCSCEvent> Event);
  // What a handler finds out is posted as one batch when it returns.
  void Post(TPosted Item);
  std::shared_ptr<TPosted> Reserve(TPosted Item);  // pending, for a read to complete
  struct TFlush {
    TReaderWatch &FWatch;
    ~TFlush();
  };

  const std::shared_ptr<TPCSCRaw> FPCSCRaw;
  const std::shared_ptr<TMailbox> FMailbox;
  std::vector<std::shared_ptr<TPosted>> FBatch;
  TReaderList FReaderList;
  TPcscHandle FPCSCDeviceContext;
  bool FContextLost;  // the monitor saw the service go, and this context with it
  const bool FAwaitedService;  // no context at the start: the service came later, if at all
  TReaderListQuery FListQuery;
};

// The reader manager: the host thread's half. It makes no call of the resource manager (but for
// the bounded wait for its context at creation, made on a thread of its own); the watch does,
// on the monitor thread, and the manager delivers what the mailbox brings: the notices at once,
// the events through the queue at the owner's ticks.
class TPCSC : public TObject {
 public:
  // LibraryName: the resource manager's library; tests name a fake of their own.
  explicit TPCSC(const char *LibraryName = PCSC_LIBRARY_NAME);
  ~TPCSC() override;
  TPCSC(const TPCSC &) = delete;
  TPCSC &operator=(const TPCSC &) = delete;

  // Starts the monitor thread; a second call raises platform::EThreadError, and so does a
  // thread that cannot be created (a later call tries again). Without a context (the service
  // not there yet) the monitor waits for the service; without the resource manager's library
  // there is nothing to wait for, and Start does nothing.
  void Start();
  // True once Start has let go of the monitor thread, which then frees itself (it may be gone).
  bool MonitorReleased() const { return !FReaderListThread; }
  // One tick: delivers or drops the oldest queued event (TPCSCEventList::ProcessEvent), inside
  // a TEntry; whether one left the queue. Nothing without a resource manager.
  bool ProcessEvent();
  // The watch's reader of that name, and its reader list: for the monitor's thread, or for any
  // thread while no monitor runs (tests).
  TPCSCReader *GetPCSCReader(const std::u16string &ReaderName) const { return FWatch->GetPCSCReader(ReaderName); }
  const TReaderList &ReaderList() const { return FWatch->ReaderList(); }
  // Host thread: whether the reader is in the reader list as far as the events delivered tell.
  bool KnowsReader(const std::u16string &ReaderName) const;

  // The manager's context was granted: at creation, or by the service that came later.
  bool Valid() const { return FValid; }
  // The resource manager's library is there (with its functions).
  bool Loaded() const { return FPCSCRaw->Valid(); }
  const TPeriods &Periods() const { return FPCSCRaw->Periods(); }
  bool GetReaderDetails() const { return FWatch->GetReaderDetails; }
  void SetGetReaderDetails(bool Value) { FWatch->GetReaderDetails = Value; }
  // Read each card's UID (GET DATA) as it comes, for the card events' reads: the card-insert
  // event carries it, or a card-ID event follows (a card read only on a later try). Off, a
  // card-insert event carries no read.
  void SetReadCards(bool Value) { FWatch->ReadCards = Value; }
  TOnReaderEvent OnReaderFound() const { return FOnReaderFound; }
  void SetOnReaderFound(TOnReaderEvent Value) { FOnReaderFound = Value; }
  TOnReaderEvent OnReaderRemoved() const { return FOnReaderRemoved; }
  void SetOnReaderRemoved(TOnReaderEvent Value) { FOnReaderRemoved = Value; }
  TOnCardStateEvent OnCardStateChanged() const { return FOnCardStateChanged; }
  void SetOnCardStateChanged(TOnCardStateEvent Value) { FOnCardStateChanged = Value; }
  TOnCardReadEvent OnCardInserted() const { return FOnCardInserted; }
  void SetOnCardInserted(TOnCardReadEvent Value) { FOnCardInserted = Value; }
  // A card whose insertion was delivered without its UID was read later (a read that failed
  // first is tried again while the card lies there, with a back-off, and after a few tries the
  // card becomes a bad card: a card error).
  TOnCardReadEvent OnCardID() const { return FOnCardID; }
  void SetOnCardID(TOnCardReadEvent Value) { FOnCardID = Value; }
  TOnReaderEvent OnCardRemoved() const { return FOnCardRemoved; }
  void SetOnCardRemoved(TOnReaderEvent Value) { FOnCardRemoved = Value; }
  TOnReaderEvent OnCardError() const { return FOnCardError; }
  void SetOnCardError(TOnReaderEvent Value) { FOnCardError = Value; }
  // Called at once when a reader found gets no context of its own, and again when a later try
  // gets one; its card is watched from then on.
  TOnReaderContext OnReaderContext() const { return FOnReaderContext; }
  void SetOnReaderContext(TOnReaderContext Value) { FOnReaderContext = Value; }
  // Called at once when the service came after a start without it; readers are found then.
  TNotifyEvent OnServiceCame() const { return FOnServiceCame; }
  void SetOnServiceCame(TNotifyEvent Value) { FOnServiceCame = Value; }
  // Raised whenever an event joins the queue, so that its owner can have it delivered.
  TNotifyEvent OnEventQueued() const { return FOnEventQueued; }
  void SetOnEventQueued(TNotifyEvent Value) { FOnEventQueued = Value; }
  std::size_t QueuedEvents() const { return FPCSCEventList ? FPCSCEventList->Count() : 0; }

  // Called at once, never queued, with the text of an error that failed a poll period.
  TOnReaderEvent OnMonitorError() const { return FOnMonitorError; }
  void SetOnMonitorError(TOnReaderEvent Value) { FOnMonitorError = Value; }

  // Brackets a call on the host thread that can reach the host-facing slots: a delivery, the
  // mailbox's notices, or a call of the owner's own. A host may end the owner from inside one,
  // while the frames above still use the manager; so the owner frees it from OnIdle, which comes
  // when the outermost call has returned.
  class TEntry {
   public:
    explicit TEntry(TPCSC &AOwner);
    ~TEntry();
    TEntry(const TEntry &) = delete;
    TEntry &operator=(const TEntry &) = delete;

   private:
    TPCSC &FOwner;
  };
  bool Entered() const { return FEntered > 0; }
  // Assigned by an owner that ends the manager once no call is under way; it may free the manager.
  void SetOnIdle(TNotifyEvent Value) { FOnIdle = Value; }

 private:
  friend class TPCSCTestAccess;  // tests drive the watch's handlers without a monitor thread

  TPcscResult InitContext(TPcscHandle &Context);
  // The destruction's end of a running monitor, within its bound.
  void StopMonitor();
  // Posted by the mailbox: what the library's threads found out, in order.
  void Deliver();
  void DeliverOne(TPosted &Item);
  // Adapters from the queue's delivery slots to the host-facing slots.
  void EventListCardInsert(const std::u16string &ReaderName, const TBytes &ATR, const TCardRead &Read);
  void EventListCardID(const std::u16string &ReaderName, const TBytes &ATR, const TCardRead &Read);
  void EventListCardRemove(const std::u16string &ReaderName);
  void EventListCardError(const std::u16string &ReaderName);
  void EventListReaderFound(const std::u16string &ReaderName);
  void EventListReaderRemoved(const std::u16string &ReaderName);
  void EventQueued();

  TOnCardStateEvent FOnCardStateChanged;
  TOnReaderEvent FOnReaderFound;
  TOnReaderEvent FOnReaderRemoved;
  TOnCardReadEvent FOnCardInserted;
  TOnCardReadEvent FOnCardID;
  TOnReaderEvent FOnCardRemoved;
  TOnReaderEvent FOnCardError;
  TOnReaderContext FOnReaderContext;
  TNotifyEvent FOnServiceCame;
  TNotifyEvent FOnEventQueued;
  TOnReaderEvent FOnMonitorError;
  bool FValid = false;
  // Shared with the monitor thread and the reads, which may outlive the manager inside the
  // resource manager.
  std::shared_ptr<TPCSCRaw> FPCSCRaw;
  platform::THandOver FHandOver;  // the mailbox's deliveries, cancelled at destruction
  std::shared_ptr<TMailbox> FMailbox;
  std::shared_ptr<TReaderWatch> FWatch;
  // Owned until started; from then on it frees itself and only its control is kept.
  std::unique_ptr<TReaderListThread> FReaderListThread;
  std::optional<platform::TThreadControl> FReaderListControl;
  std::shared_ptr<const TReaderListThread::TWaker> FReaderListWaker;
  std::unique_ptr<TPCSCEventList> FPCSCEventList;
  std::vector<std::u16string> FKnownReaders;  // as delivered
  int FEntered = 0;
  TNotifyEvent FOnIdle;
};

}  // namespace kx
