// The binding: look-up, the wrapper rule, load and release of the library, control codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pcsc/LX_PCSCRaw.h"
#include "tests/fake/fake_world.h"

#include "platform/library.h"

namespace kx {
namespace {

using fake::FakeWorld;
using fake::Hex;

// Drives the binding against a fake resource manager and reads the fake's call log to see what
// really arrived there. A table pairs wrappers with their logged names, so that a test can loop
// over them with nothing loaded, with injected results or with one function absent. Other tests
// call single wrappers and compare the logged arguments, or load and drop the library and ask
// whether it is still in the process. The table's calls share static buffers, so they must run one
// after another on one thread.
struct TWrapper {
  const char *Function;  // as the fake's log names it
  std::function<TPcscResult(const TPCSCRaw &)> Call;
};

// Every wrapper, called with arguments it may safely pass on.
std::vector<TWrapper> AllWrappers() {
  // Static because the returned calls outlive this function and keep pointers to these objects.
  // The lambdas name them directly and capture no copy, so each table built works on the same
  // storage. Name comes before Record, which stores its character pointer, and must not change
  // afterwards.
  static TPcscText Name = ToPcscText(u"Reader A");
  static TPcscChar Text[64];
  static std::uint8_t Bytes[64];
  static TPcscDword Size, State, Protocol;
  static TPcscHandle Handle;
  static TPcscGuid Guid;
  static TSCardReaderStateA Record{Name.c_str(), nullptr, SCARD_STATE_UNAWARE, 0, 0, {}};
  // A made-up handle that no context or card was opened under. The table therefore suits refusals
  // and injected results, not calls that are meant to do real work.
  const TPcscHandle H = 0x1001;
  // Size is a capacity on the way in and a length on the way out, so a value left by an earlier
  // call must not be reused. 64 is the element count of both Text and Bytes.
  auto Fill = [] { Size = 64; };
  return {
      {"SCardBeginTransaction", [=](auto &R) { return R.SCardBeginTransaction(H); }},
      {"SCardCancel", [=](auto &R) { return R.SCardCancel(H); }},
      {"SCardConnect",
       [=](auto &R) { return R.SCardConnect(H, Name.c_str(), SCARD_SHARE_SHARED, 3, &Handle, &Protocol); }},
      {"SCardControl", [=](auto &R) { Fill(); return R.SCardControl(H, 0x00312004, nullptr, 0, Bytes, 12, &Size); }},
      {"SCardDisconnect", [=](auto &R) { return R.SCardDisconnect(H, SCARD_LEAVE_CARD); }},
      {"SCardEndTransaction", [=](auto &R) { return R.SCardEndTransaction(H, SCARD_LEAVE_CARD); }},
      {"SCardEstablishContext",
       [=](auto &R) { return R.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &Handle); }},
      {"SCardFreeMemory", [=](auto &R) { return R.SCardFreeMemory(H, Bytes); }},
      {"SCardGetAttrib", [=](auto &R) { Fill(); return R.SCardGetAttrib(H, SCARD_ATTR_VENDOR_NAME, Bytes, &Size); }},
      {"SCardGetProviderId", [=](auto &R) { return R.SCardGetProviderId(H, Name.c_str(), &Guid); }},
      {"SCardGetStatusChange", [=](auto &R) { return R.SCardGetStatusChange(H, 0, &Record, 1); }},
      {"SCardListReaders", [=](auto &R) { Fill(); return R.SCardListReaders(H, nullptr, Text, &Size); }},
      {"SCardListCards", [=](auto &R) { Fill(); return R.SCardListCards(H, nullptr, nullptr, 0, Text, &Size); }},
      {"SCardListInterfaces", [=](auto &R) { Size = 1; return R.SCardListInterfaces(H, Name.c_str(), &Guid, &Size); }},
      {"SCardListReaderGroups", [=](auto &R) { Fill(); return R.SCardListReaderGroups(H, Text, &Size); }},
      {"SCardLocateCards", [=](auto &R) { return R.SCardLocateCards(H, Name.c_str(), &Record, 1); }},
      {"SCardReconnect",
       [=](auto &R) { return R.SCardReconnect(H, SCARD_SHARE_SHARED, 3, SCARD_RESET_CARD, &Protocol); }},
      {"SCardReleaseContext", [=](auto &R) { return R.SCardReleaseContext(H); }},
      {"SCardTransmit",
       [=](auto &R) {
         // Bytes is both the command, of which 5 bytes are sent, and the buffer for the answer,
         // with room for all 64.
         Fill();
         return R.SCardTransmit(H, &SCARD_PCI_T1, Bytes, 5, nullptr, Bytes, &Size);
       }},
      {"SCardSetAttrib", [=](auto &R) { return R.SCardSetAttrib(H, SCARD_ATTR_VENDOR_NAME, Bytes, 2); }},
      {"SCardStatus",
       [=](auto &R) {
         Fill();
         // A second in-out length is needed here, as Size already carries the capacity of Text; it
         // only has to live for the call.
         TPcscDword AtrLength = 64;
         return R.SCardStatus(H, Text, &Size, &State, &Protocol, Bytes, &AtrLength);
       }},
      {"SCardIsValidContext", [=](auto &R) { return R.SCardIsValidContext(H); }},
  };
}

// The result alone would not tell a refusal by the binding from a resource manager that answers
// the same code, so the log must be empty too. World must have logged nothing before this is
// called.
void ExpectNothingCallable(const TPCSCRaw &Raw, const FakeWorld &World) {
  for (const auto &Wrapper : AllWrappers()) {
    EXPECT_EQ(Wrapper.Call(Raw), SCARD_E_UNSUPPORTED_FEATURE) << Wrapper.Function;
  }
  EXPECT_EQ(World.LogText(), "");
}

TEST(PCSCRaw, EveryWrapperRefusesBeforeInitializeAndAfterShutdown) {
  FakeWorld World;
  TPCSCRaw Raw;
  // Keeps the loops over the table honest: an entry dropped by mistake shows here. A wrapper added
  // to the table needs this count raised.
  EXPECT_EQ(AllWrappers().size(), 22u);
  ExpectNothingCallable(Raw, World);

  ASSERT_TRUE(Raw.Initialize());
  EXPECT_TRUE(Raw.Valid());
  EXPECT_NE(Raw.hWinSCard(), 0u);
  EXPECT_TRUE(Raw.Shutdown());
  // The result tells whether there was a library to let go, so a repeated call answers false and
  // changes nothing.
  EXPECT_FALSE(Raw.Shutdown());
  EXPECT_FALSE(Raw.Valid());
  EXPECT_EQ(Raw.hWinSCard(), 0u);
  // The empty log now also shows that loading and releasing made no logged call of their own.
  ExpectNothingCallable(Raw, World);
}

// Whatever the resource manager answers comes back as it is, including codes that look like
// the binding's own or that have the top bit set; SCardIsValidContext is never looked up.
TEST(PCSCRaw, PassesEveryResultThroughUnchanged) {
  FakeWorld World;
  TPCSCRaw Raw;
  ASSERT_TRUE(Raw.Initialize());
  const std::uint32_t Odd[] = {0x12345678, 0xFFFFFFFF, SCARD_E_UNSUPPORTED_FEATURE, 1, 0x7FFFFFFF, 0x80000000};
  std::size_t I = 0;
  for (const auto &Wrapper : AllWrappers()) {
    World.ClearCalls();
    std::string Function = Wrapper.Function;
    if (Function == "SCardIsValidContext") {
      EXPECT_EQ(Wrapper.Call(Raw), SCARD_E_UNSUPPORTED_FEATURE);
      EXPECT_EQ(World.CallCount(Function), 0);
      continue;
    }
    // The index moves on only for wrappers that are really called, and wraps after six codes:
    // SCardBeginTransaction gets 0x12345678, and SCardEstablishContext, the seventh, gets it
    // again.
    std::uint32_t Result = Odd[I++ % std::size(Odd)];
    World.FailCalls(Function, Result);
    EXPECT_EQ(Wrapper.Call(Raw), Result) << Function;
    // One injected code equals the binding's own refusal; SCardConnect, third in the table,
    // receives it. Only the count shows that this answer came from the resource manager.
    EXPECT_EQ(World.CallCount(Function), 1) << Function;
  }
}

// The arguments reach the resource manager unchanged and in order.
TEST(PCSCRaw, ForwardsArgumentsUnchanged) {
  FakeWorld World;
  World.AddReader("Reader A");
  World.InsertCard("Reader A", Hex("3B 8F 80 01"));
  World.SetCardAnswer("Reader A", Hex("FF CA 00 00 00"), Hex("04 A1 B2 C3 90 00"));
  TPCSCRaw Raw;
  // The control code is computed without the library, so it can be asked for before Initialize.
  // The fake's answer is filed under the same code that the call below sends.
  World.SetControlAnswer("Reader A", Raw.SCardCTLCode(2049), Hex("00 00 00 00 01 02 03 04"));
  ASSERT_TRUE(Raw.Initialize());
  TPcscHandle Context = 0, Card = 0;
  TPcscDword Protocol = 0;
  ASSERT_EQ(Raw.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &Context), SCARD_S_SUCCESS);
  TPcscText Name = ToPcscText(u"Reader A");
  ASSERT_EQ(Raw.SCardConnect(Context, Name.c_str(), SCARD_SHARE_SHARED, 3, &Card, &Protocol), SCARD_S_SUCCESS);

  const std::uint8_t Command[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
  std::uint8_t Answer[16];
  // Goes in as the capacity, 16, and comes back as the answer's length, 6, which bounds the
  // comparison below.
  TPcscDword Length = sizeof Answer;
  EXPECT_EQ(Raw.SCardTransmit(Card, &SCARD_PCI_T1, Command, 5, nullptr, Answer, &Length), SCARD_S_SUCCESS);
  EXPECT_EQ(fake::TFakeBytes(Answer, Answer + Length), Hex("04 A1 B2 C3 90 00"));
  std::uint8_t Out[12];
  TPcscDword Returned = 0;
  EXPECT_EQ(Raw.SCardControl(Card, Raw.SCardCTLCode(2049), nullptr, 0, Out, sizeof Out, &Returned), SCARD_S_SUCCESS);
  EXPECT_EQ(Returned, 8u);
  EXPECT_EQ(Raw.SCardReconnect(Card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_UNPOWER_CARD, &Protocol),
            SCARD_S_SUCCESS);

  // at(0) raises when no such call was logged, which fails the test instead of reading a record
  // that is not there.
  auto Connect = World.Calls("SCardConnect").at(0);
  EXPECT_EQ(Connect.Handle, Context);
  EXPECT_EQ(Connect.Reader, "Reader A");
  EXPECT_EQ(Connect.Arg("ShareMode"), SCARD_SHARE_SHARED);
  EXPECT_EQ(Connect.Arg("PreferredProtocols"), 3u);
  auto Transmit = World.Calls("SCardTransmit").at(0);
  EXPECT_EQ(Transmit.Handle, Card);
  EXPECT_EQ(Transmit.Data, Hex("FF CA 00 00 00"));
  EXPECT_EQ(Transmit.Arg("PioSendPci.Protocol"), SCARD_PROTOCOL_T1);
  EXPECT_EQ(Transmit.Arg("PioSendPci.Size"), sizeof(TSCardIoRequest));
  EXPECT_EQ(Transmit.Arg("PioRecvPci"), 0u);
  // The log holds the capacity as it was on entry, 16, although Length itself has since been
  // overwritten with 6.
  EXPECT_EQ(Transmit.Arg("SizeRecvBuffer"), sizeof Answer);
  auto Control = World.Calls("SCardControl").at(0);
  EXPECT_EQ(Control.Arg("IoCtl"), Raw.SCardCTLCode(2049));
  EXPECT_EQ(Control.Arg("pInBuffer"), 0u);
  EXPECT_EQ(Control.Arg("SizeInBuffer"), 0u);
  EXPECT_EQ(Control.Arg("SizeOutBuffer"), 12u);
  auto Reconnect = World.Calls("SCardReconnect").at(0);
  EXPECT_EQ(Reconnect.Arg("PreferredProtocols"), SCARD_PROTOCOL_T1);
  EXPECT_EQ(Reconnect.Arg("dwInitialization"), SCARD_UNPOWER_CARD);
}

TEST(PCSCRaw, AbsentLibraryLeavesTheBindingEmpty) {
  TPCSCRaw Raw("kx-no-such-pcsc-library");
  EXPECT_FALSE(Raw.Initialize());
  EXPECT_FALSE(Raw.Valid());
  EXPECT_EQ(Raw.hWinSCard(), 0u);
  // The null out-pointer does no harm because the wrapper refuses before anything could be written
  // through it.
  EXPECT_EQ(Raw.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, nullptr), SCARD_E_UNSUPPORTED_FEATURE);
}

// Only a resource manager that offers shorter periods (the fake) changes them.
TEST(PCSCRaw, PeriodsAreTheShippedOnesUnlessTheLibraryShortensThem) {
  struct TCase {
    const char *Library;
    TPeriods Periods;
  };
  for (const TCase &Case : {TCase{"kx-no-such-pcsc-library", TPeriods{}}, TCase{fake::FAKE_WITHOUT_LISTCARDS, TPeriods{}},
                            TCase{PCSC_LIBRARY_NAME, fake::FAKE_PERIODS}}) {
    SCOPED_TRACE(Case.Library);
    TPCSCRaw Raw(Case.Library);
    // The result is left unchecked on purpose: the first case names a library that cannot be
    // loaded, and its periods must still be the defaults.
    Raw.Initialize();
    EXPECT_TRUE(Raw.Periods() == Case.Periods);
  }
  // If the fake's periods equalled the defaults, the loop above could not tell whether they had
  // been taken over.
  EXPECT_LT(fake::FAKE_PERIODS.Tick, TPeriods{}.Tick);
}

// An optional function missing costs only its own wrapper.
TEST(PCSCRaw, MissingOptionalFunctionLeavesTheBindingValid) {
  struct TCase {
    const char *Library;
    const char *Missing;
  };
  for (const TCase &Case : {TCase{fake::FAKE_WITHOUT_LISTCARDS, "SCardListCards"},
                            TCase{fake::FAKE_WITHOUT_STATUSCHANGE, "SCardGetStatusChange"}}) {
    SCOPED_TRACE(Case.Library);
    // Opened on the same library as the binding, so that the log read below is the one this
    // binding would write to.
    FakeWorld World(Case.Library);
    TPCSCRaw Raw(Case.Library);
    ASSERT_TRUE(Raw.Initialize());
    EXPECT_TRUE(Raw.Valid());
    for (const auto &Wrapper : AllWrappers()) {
      if (std::string(Wrapper.Function) != Case.Missing) continue;
      EXPECT_EQ(Wrapper.Call(Raw), SCARD_E_UNSUPPORTED_FEATURE);
    }
    // Has to come before the next call, which does reach the library.
    EXPECT_EQ(World.LogText(), "");
    TPcscHandle Context = 0;
    EXPECT_EQ(Raw.SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &Context), SCARD_S_SUCCESS);
  }
}

TEST(PCSCRaw, MissingRequiredFunctionReleasesTheLibrary) {
  // No FakeWorld here: it would hold the library itself, and the check that the library is gone
  // could not succeed.
  TPCSCRaw Raw(fake::FAKE_WITHOUT_STATUS);
  EXPECT_FALSE(Raw.Initialize());
  EXPECT_FALSE(Raw.Valid());
  EXPECT_EQ(Raw.hWinSCard(), 0u);
  EXPECT_FALSE(fake::IsLibraryLoaded(fake::FAKE_WITHOUT_STATUS));
  EXPECT_FALSE(Raw.Shutdown());
}

// The binding holds the library once, however often it is initialized, and lets it go exactly
// once: a library someone else holds stays loaded.
TEST(PCSCRaw, HoldsAndReleasesTheLibraryOnce) {
  const char *Library = fake::FAKE_WITHOUT_LISTCARDS;
  {
    auto Raw = std::make_unique<TPCSCRaw>(Library);
    ASSERT_TRUE(Raw->Initialize());
    // Initializing again succeeds but must not take a second hold: the single release in the
    // destructor would then leave the library loaded, and the check after reset would fail.
    EXPECT_TRUE(Raw->Initialize());
    EXPECT_TRUE(fake::IsLibraryLoaded(Library));
    Raw.reset();
    EXPECT_FALSE(fake::IsLibraryLoaded(Library));
  }
  // Takes a hold of its own, so one release too many by the bindings below would unload the
  // library under it.
  FakeWorld Holder(Library);
  { TPCSCRaw Empty(Library); }
  {
    TPCSCRaw Raw(Library);
    ASSERT_TRUE(Raw.Initialize());
    // The destructor follows this Shutdown and must not release again. The binding above, never
    // initialized, has nothing to release at all.
    EXPECT_TRUE(Raw.Shutdown());
  }
  EXPECT_TRUE(fake::IsLibraryLoaded(Library));
  EXPECT_EQ(Holder.Identity(), "nolistcards");
}

// Needs no Initialize. Windows shifts the function left by two bits and combines it with
// 0x00310000: 2049 is 0x801, shifted 0x2004, giving 0x00312004. With 0xFFFFFFFF the shift drops
// the top two bits, leaving 0xFFFFFFFC. On pcsc-lite the same 2049 is simply added, giving
// 0x42000801.
TEST(PCSCRaw, ControlCodes) {
  TPCSCRaw Raw;
  struct TCase {
    std::uint32_t Function, Code;
  };
  // Each resource manager's own formula: Windows' device control code, pcsc-lite's 0x42000000 + code.
#if defined(_WIN32)
  const TCase Cases[] = {{0, 0x00310000}, {1, 0x00310004}, {2049, 0x00312004}, {3400, 0x00313520},
                         {0xFFFFFFFF, 0xFFFFFFFC}};
#else
  const TCase Cases[] = {{0, 0x42000000}, {1, 0x42000001}, {2049, 0x42000801}, {3400, 0x42000D48}};
#endif
  for (const TCase &Case : Cases) {
    EXPECT_EQ(Raw.SCardCTLCode(Case.Function), Case.Code) << Case.Function;
  }
}

// The host thread and the monitor thread call the binding at once, each on its own context.
TEST(PCSCRaw, TwoThreadsCallAtOnce) {
  FakeWorld World;
  World.AddReader("Reader A");
  TPCSCRaw Raw;
  ASSERT_TRUE(Raw.Initialize());
  auto Poll = [&Raw] {
    TPcscHandle Context = 0;
    ASSERT_EQ(Raw.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &Context), SCARD_S_SUCCESS);
    TPcscText Name = ToPcscText(u"Reader A");
    for (int I = 0; I < 200; ++I) {
      // Built anew each round: with the current state given as unaware, the call reports the
      // present state at once instead of waiting for a change.
      TSCardReaderStateA State{Name.c_str(), nullptr, SCARD_STATE_UNAWARE, 0, 0, {}};
      ASSERT_EQ(Raw.SCardGetStatusChange(Context, 1, &State, 1), SCARD_S_SUCCESS);
    }
    EXPECT_EQ(Raw.SCardReleaseContext(Context), SCARD_S_SUCCESS);
  };
  std::thread Other(Poll);
  Poll();
  // Joined before the counts are read, and before Raw and World go out of scope under the running
  // thread.
  Other.join();
  // Two threads with 200 rounds each. An ASSERT that fails inside Poll leaves only that thread's
  // function, and then the total falls short here.
  EXPECT_EQ(World.CallCount("SCardGetStatusChange"), 400);
  EXPECT_EQ(World.OpenContexts(), 0);
}

#if defined(_WIN32)
// Copies of a fake that answers as "planted", put where the default search order would look
// first: beside the program and in the working directory. Removed again at the end.
class TPlantedLibrary {
 public:
  TPlantedLibrary() {
    std::filesystem::path Source = std::filesystem::path(fake::SystemDirectory()) / fake::FAKE_PLANTED;
    // Overwriting lets a copy left behind by an interrupted run be replaced instead of stopping
    // the test.
    for (const auto &Target : FTargets) std::filesystem::copy_file(Source, Target, Overwrite);
  }
  ~TPlantedLibrary() {
    for (const auto &Target : FTargets) std::filesystem::remove(Target);
  }

 private:
  static constexpr auto Overwrite = std::filesystem::copy_options::overwrite_existing;
  // If the working directory is the program's own, both paths name one file: the second copy
  // overwrites the first, and the second remove finds nothing, which is not an error.
  const std::vector<std::filesystem::path> FTargets = {
      std::filesystem::path(fake::ProgramDirectory()) / "winscard.dll",
      std::filesystem::current_path() / "winscard.dll"};
};

// A winscard.dll planted beside the program is never loaded: the binding talks to the one in
// the system directory.
TEST(PCSCRaw, IgnoresAPlantedLibrary) {
  ASSERT_FALSE(fake::IsLibraryLoaded("winscard.dll"));  // else a loaded one would be reused by name
  // Declared before the binding so that it is destroyed after it; Windows does not delete a DLL
  // that is still loaded.
  TPlantedLibrary Planted;
  TPCSCRaw Raw;
  ASSERT_TRUE(Raw.Initialize());
  using TIdentity = const char *(*)();
  // Asks the very module the binding holds who it is, through its handle, so no second look-up by
  // name can blur the answer.
  auto Identity = reinterpret_cast<TIdentity>(platform::GetLibraryProc(Raw.hWinSCard(), "FakeCtl_Identity"));
  ASSERT_NE(Identity, nullptr);
  EXPECT_STREQ(Identity(), "system");
  EXPECT_EQ(std::filesystem::path(fake::LoadedLibraryPath(Raw.hWinSCard())).parent_path(),
            std::filesystem::path(fake::SystemDirectory()));

  FakeWorld World;  // the same module as the binding's
  World.AddReader("System Reader");
  TPcscHandle Context = 0;
  TPcscDword Size = 0;
  ASSERT_EQ(Raw.SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &Context), SCARD_S_SUCCESS);
  // A null buffer asks only for the length needed, so Size may start at 0.
  EXPECT_EQ(Raw.SCardListReaders(Context, nullptr, nullptr, &Size), SCARD_S_SUCCESS);
  EXPECT_EQ(World.Calls("SCardListReaders").size(), 1u);
}
#endif

}  // namespace
}  // namespace kx
