// The fake resource manager's world, scripted from a test.
//
// Tests load the fake in place of the real resource manager (Linux: libpcsclite.so.1 in
// ${KX_FAKE_DIR}; Windows: winscard.dll in Wine's system directory). FakeWorld loads the very
// module the binding loads, keeps it loaded for its own life, resets the world when it is made,
// and scripts it through the fake's FakeCtl_ exports. Link kx_fakeworld.
//
//   #include "tests/fake/fake_world.h"
//   using namespace kx::fake;
//
//   TEST(CardId, ReadsTheUid) {
//     FakeWorld World;                      // first, so it outlives the library's objects
//     World.AddReader("Reader A");          // empty reader
//     World.InsertCard("Reader A", Hex("3B 8F 80 01"));
//     World.SetCardAnswer("Reader A", Hex("FF CA 00 00 00"), Hex("04 A1 B2 C3 90 00"));
//     ... drive the library ...
//     EXPECT_EQ(World.CallCount("SCardConnect"), 1);
//     EXPECT_EQ(World.Calls("SCardTransmit").at(0).Data, Hex("FF CA 00 00 00"));
//     EXPECT_EQ(World.Calls("SCardTransmit").at(0).Arg("PioSendPci.Protocol"), kx::SCARD_PROTOCOL_T1);
//     EXPECT_EQ(World.OpenContexts(), 0);   // the library released everything
//   }
//
// A program that cannot script the fake itself (a host run as a process of its own, such as
// kxcard) gets its initial world from the environment variable KX_FAKE_WORLD, read once when
// the fake is loaded and used only when set (Wine passes it on to Windows programs). Statements
// are separated by ";", blanks around them are ignored, names are UTF-8 and hex bytes are
// written as for Hex() below:
//   reader NAME                       a reader, empty             (AddReader)
//   card NAME: ATR                    a card placed on NAME       (InsertCard)
//   answer NAME: COMMAND -> ANSWER    what the card answers       (SetCardAnswer)
//   fail NAME: COMMAND -> RESULT      its exchange fails, RESULT in hex: 0x80100016
//   stopped                           the service does not run    (StopResourceManager)
// for example
//   KX_FAKE_WORLD='reader Reader 0; card Reader 0: 3B 8F 80 01;
//                  answer Reader 0: FF CA 00 00 00 -> 04 A1 6A 81 90 00' kxcard --once
// Names hold no ";" or ":". A statement the fake cannot play (an unknown word, a reader not
// named before, an odd count of hex digits) is reported on stderr and ends the program. A reset
// (every FakeWorld makes one) empties the world as usual.
//
// The world:
// - Readers, listed in the order added (SCardListReaders gives a multi-string; none gives
//   SCARD_E_NO_READERS_AVAILABLE; a small buffer SCARD_E_INSUFFICIENT_BUFFER). A new reader
//   is empty. Its state is any set of event-state bits; a status query adds to its upper 16 bits
//   the reader's count of card insertions and removals (a change between present and not
//   present counts one; a card placed again with a check between or not counts two), as
//   Windows and pcsc-lite do. The fake adds SCARD_STATE_INUSE while a
//   shared connection of anyone is open to the card, and SCARD_STATE_EXCLUSIVE for an
//   exclusive one, as a real resource manager does; SCARD_STATE_CHANGED is added when the
//   state differs from the caller's current state. A query from SCARD_STATE_UNAWARE always
//   answers at once. Nothing blocks: no change gives SCARD_E_TIMEOUT at once.
// - The pseudo-reader "\\?PNP?\Notification" (any case): on Windows its event state is the
//   reader count in the upper 16 bits | SCARD_STATE_CHANGED, success when that differs from
//   the current state; on Linux, as pcsc-lite 1.9.9 does without blocking, always
//   SCARD_E_TIMEOUT with event state 0.
// - Contexts per scope (refusable), card handles per connection. A card taken away, or
//   replaced by another, leaves older connections answering SCARD_W_REMOVED_CARD; a direct
//   connection needs no card. Handles count up from 0x1001 (contexts) and 0x20001 (cards)
//   after each reset, plus 2^32 where they are 64 bits wide: a handle cut to 32 bits fails.
// - The service: stopped, every call on an existing context (and its cards) gives the
//   lost-context result (Windows SCARD_E_SERVICE_STOPPED, Linux SCARD_E_NO_SERVICE, or what
//   SetLostContextResult chose), SCardEstablishContext gives SCARD_E_NO_SERVICE. Contexts
//   made before a stop stay dead after StartResourceManager; new ones work.
// - Card answers per command (default: 6D 00), control answers per control code (default:
//   the platform's "not supported"), attributes per id (default: absent). Answers longer
//   than the caller's buffer give SCARD_E_INSUFFICIENT_BUFFER unless a reported length is
//   scripted: then the call succeeds, writes what fits and reports the scripted length.
// - FailCalls: the next Count calls of a function (after Skip) return Result and do nothing.
// - Frozen (Freeze, or FreezeAtCall at a chosen call): every call waits until thawed, but
//   SCardCancel on a context without a status query under way (from the query's call on, a
//   start held by the freeze included) answers at once, as pcsc-lite's client library answers
//   it without the daemon; with one, it waits too, and then ends the queries waiting.
//
// The call log: every call, in order, scripted failures included. Function names have no W
// suffix on any platform. Each record has the handle the call was made on (0 for
// SCardEstablishContext, whose new context is Arg("hContext")), the reader it names (UTF-8),
// the bytes it sends (Data: APDU, control input, attribute value), its result, and its other
// arguments by the parameter names of pcsc/LX_PCSCDef.h:
//   pointers: 1 when set, 0 when null;  in/out lengths: Name (on entry), Name.out (on return);
//   out values (CardHandle, ActiveProtocol, BytesRet, hContext, State, Protocol): on return.
//   SCardGetStatusChange: Timeout, ReaderStatesCount, and of the first record dwCurrentState,
//   dwEventState, cbAtr (Reader: its szReader). SCardTransmit: PioSendPci.Protocol and
//   PioSendPci.Size when a send record is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pcsc/LX_PCSCDef.h"
#include "platform/library.h"
#include "tests/fake/fake_ctl.h"

namespace kx::fake {

using TFakeBytes = std::vector<std::uint8_t>;

// Bytes from hex text: "3B 8F 80 01", "3b8f8001" (anything but hex digits is skipped).
TFakeBytes Hex(std::string_view Text);

// The file names of the fake's variants, loadable by name like the resource manager itself.
extern const char *const FAKE_WITHOUT_LISTCARDS;      // lacks SCardListCards(W): optional; and
                                                      // KX_TestPeriods, so the shipped periods hold
extern const char *const FAKE_WITHOUT_STATUS;         // lacks SCardStatus(W): required
extern const char *const FAKE_WITHOUT_STATUSCHANGE;   // lacks SCardGetStatusChange(W): optional
extern const char *const FAKE_WITHOUT_CANCEL;         // lacks SCardCancel: optional
extern const char *const FAKE_PLANTED;                // a complete fake of identity "planted"

// Whether the library of this file name is loaded in the process now.
bool IsLibraryLoaded(const char *FileName);
// The file a loaded library came from, the directory of the program, and (Windows) the system
// directory, where the tests' fakes are; elsewhere that is empty.
std::string LoadedLibraryPath(platform::TLibHandle Library);
std::string ProgramDirectory();
std::string SystemDirectory();

struct FakeCall {
  std::string Function;
  std::uint64_t Handle = 0;
  std::string Reader;
  TFakeBytes Data;
  std::uint32_t Result = 0;
  std::vector<std::pair<std::string, std::uint64_t>> Args;
  std::uint32_t Thread = 0;  // which thread called, as FakeWorld::ThisThread numbers them

  // The whole record on one line, for messages: Function(0xHandle, "Reader", Name=0xValue...,
  // [Data]) -> 0xResult.
  std::string Text() const;

  // The argument of that name; throws std::out_of_range for a name the record lacks.
  std::uint64_t Arg(std::string_view Name) const;
  bool Has(std::string_view Name) const;
};

class FakeWorld {
 public:
  // Loads the fake under LibraryName and resets its world; throws std::runtime_error when it is
  // not there or is not the fake.
  explicit FakeWorld(const char *LibraryName = PCSC_LIBRARY_NAME);
  ~FakeWorld();
  FakeWorld(const FakeWorld &) = delete;
  FakeWorld &operator=(const FakeWorld &) = delete;

  void Reset();
  std::string Identity() const;  // "system" for the fake the library loads by default

  // Service and contexts.
  void StopResourceManager();
  void StartResourceManager();
  // Frozen, the service takes every PC/SC call and answers none until thawed (or reset), as a
  // stopped daemon does; status queries under way stay unanswered too. SCardCancel is answered
  // by the client library (as pcsc-lite's is) unless its context is in a status query.
  void Freeze();
  void Thaw();
  // The call of Function (a name of the log, or Function:Kind as for FailCalls) that comes after
  // the next Skip ones freezes the service as it comes, and waits like any call then; once.
  void FreezeAtCall(const std::string &Function, int Skip = 0);
  bool Frozen() const;
  void SetLostContextResult(std::uint32_t Result);
  void SetEstablishResult(TPcscDword Scope, std::uint32_t Result);  // 0 accepts again
  int OpenContexts() const;  // established and not released, dead ones included
  int LiveContexts() const;  // of those, the ones still usable
  int OpenCards() const;     // connections not disconnected, whose context is not released
  // Whether a status query waits, at least a listing period, having found nothing new in the world
  // as it is now: a monitor back in its wait with nothing to report and no card to read again.
  bool MonitorIdle() const;

  // Readers and cards. Names are UTF-8; a name the world lacks throws std::invalid_argument.
  void AddReader(const std::string &Name);
  void RemoveReader(const std::string &Name);
  // Any event-state bits, the ATR, and a cbAtr to report in place of the ATR's length.
  void SetReaderState(const std::string &Name, TPcscDword State, const TFakeBytes &Atr = {},
                      std::int64_t ReportedAtrLength = -1);
  void InsertCard(const std::string &Name, const TFakeBytes &Atr);  // present, not in use
  void RemoveCard(const std::string &Name);                          // empty
  void SetCardProtocol(const std::string &Name, TPcscDword Protocol);  // default T=1

  // Connections: SCardConnect in ShareMode answers Result and, on success, Protocol, whatever
  // the card; SCardReconnect likewise for any share mode.
  void SetConnect(const std::string &Name, TPcscDword ShareMode, std::uint32_t Result, TPcscDword Protocol);
  void SetReconnect(const std::string &Name, std::uint32_t Result, TPcscDword Protocol);

  // Exchanges: the answer to Command (an empty Command answers every other command).
  void SetCardAnswer(const std::string &Name, const TFakeBytes &Command, const TFakeBytes &Answer,
                     std::uint32_t Result = SCARD_S_SUCCESS);
  // A received length to report for every exchange (-1: the true one).
  void SetTransmitLength(const std::string &Name, std::int64_t ReportedLength);
  // A slow card: every exchange on the reader answers Milliseconds late; the service and the
  // other readers go on meanwhile.
  void SetAnswerDelay(const std::string &Name, std::uint32_t Milliseconds);
  // Control: the answer to control code Code (the complete code, e.g. 0x00312004).
  void SetControlAnswer(const std::string &Name, TPcscDword Code, const TFakeBytes &Answer,
                        std::uint32_t Result = SCARD_S_SUCCESS, std::int64_t ReportedLength = -1);
  void SetAttribute(const std::string &Name, TPcscDword AttrId, const TFakeBytes &Value,
                    std::int64_t ReportedLength = -1);
  void SetAttribute(const std::string &Name, TPcscDword AttrId, std::string_view Text);  // bytes, then a NUL
  void RemoveAttribute(const std::string &Name, TPcscDword AttrId);

  // The reader list: the size query reports SizeDelta units more (or fewer) than needed; with
  // FillExtra not 0 a fill call succeeds, writes what fits and reports its capacity + FillExtra.
  void SetListReadersLengths(int SizeDelta, int FillExtra);

  // The next Count calls (-1: every call) of Function, after the first Skip ones, return Result
  // and do nothing. Function is a name of the log; "SCardListReaders:size" and
  // "SCardListReaders:fill" pick the size query (null buffer) or the fill call alone. Rules
  // stack, the oldest first; Count 0 removes the rules of Function.
  void FailCalls(const std::string &Function, std::uint32_t Result, int Count = 1, int Skip = 0);

  // The call log.
  std::vector<FakeCall> Calls() const;
  std::vector<FakeCall> Calls(std::string_view Function) const;
  std::vector<std::string> CallNames() const;
  int CallCount(std::string_view Function) const;
  // The calling thread's number in the log's records (FakeCall::Thread): each thread that calls
  // the fake gets one of its own, 1 and up, never reused.
  std::uint32_t ThisThread() const;
  std::string LogText() const;  // one call per line, as FakeCall::Text writes it
  void ClearCalls();

 private:
#define KX_FAKE_CTL_POINTER(result, name, params) result(*name) params = nullptr;
  KX_FAKE_CTL_FUNCTIONS(KX_FAKE_CTL_POINTER)
#undef KX_FAKE_CTL_POINTER

  platform::TLibHandle FLibrary = 0;
};

}  // namespace kx::fake
