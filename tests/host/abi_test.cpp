// The host ABI on 32-bit Windows from the caller's side: the export and the seven slots are
// called with hand-written instruction sequences (abi_i686.S), and the callbacks enter through
// hand-written stubs, so neither side relies on the compiler's idea of the conventions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "kx_host.h"
#include "tests/fake/fake_world.h"

extern "C" {
// Shared with abi_i686.S; the offsets are fixed there.
struct TKxAbi {
  std::uint32_t Fn;        // 0
  std::uint32_t Eax;       // 4
  std::uint32_t Edx;       // 8
  std::uint32_t Ecx;       // 12
  std::uint32_t Count;     // 16: stack words to push
  std::uint32_t Stack[4];  // 20: Stack[0] ends at the lowest address
  std::uint32_t Result;    // 36: EAX after the call
  std::int32_t EspDelta;   // 40: ESP after the call minus ESP before the pushes
  std::uint32_t Kept[4];   // 44: EBX, ESI, EDI, EBP after the call
};
TKxAbi KxAbi;
void KxAbiCall(void);
void KxAbiLogStub(void);
void KxAbiCardIDStub(void);
void KxAbiEventStub(void);
void KxAbiOnLog(std::uint32_t Eax, std::uint32_t Edx, std::uint32_t Ecx);
void KxAbiOnCardID(std::uint32_t Eax, std::uint32_t Edx);
void KxAbiOnEvent(std::uint32_t Eax, std::uint32_t Edx);
}

static_assert(offsetof(TKxAbi, Result) == 36 && offsetof(TKxAbi, Kept) == 44);

namespace kx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the callback stubs received.
struct TAbiHost {
  std::vector<std::u16string> Lines;
  std::vector<std::u16string> CardIDs;
  std::vector<std::u16string> Records;  // "KIND READER"
  std::vector<std::string> Faults;
} AbiHost;

template <typename T>
std::uint32_t Word(T *Pointer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(Pointer));
}
template <typename R, typename... A>
std::uint32_t Word(R (*Function)(A...)) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(Function));
}

constexpr std::uint32_t Junk = 0xA5A5A5A5;  // in registers that carry no argument

// One call of Fn with EAX, EDX, ECX and the stack words; every convention here leaves ESP as
// it was before the pushes (stdcall and the method-pointer slots: the callee pops).
std::uint32_t AbiCall(std::uint32_t Fn, std::uint32_t Eax, std::initializer_list<std::uint32_t> Stack = {},
                      std::uint32_t Edx = Junk, std::uint32_t Ecx = Junk) {
  KxAbi = TKxAbi{Fn, Eax, Edx, Ecx, static_cast<std::uint32_t>(Stack.size()), {}, 0, 0, {}};
  std::copy(Stack.begin(), Stack.end(), KxAbi.Stack);
  KxAbiCall();
  EXPECT_EQ(KxAbi.EspDelta, 0) << "ESP after the call differs by " << KxAbi.EspDelta << " bytes";
  EXPECT_THAT(KxAbi.Kept, ElementsAre(0x0B0B0B0Bu, 0x05050505u, 0x0D0D0D0Du, 0x0E0E0E0Eu))
      << "EBX, ESI, EDI, EBP not kept";
  return KxAbi.Result;
}

std::u16string StubText(std::uint32_t Register, const char *Argument) {
  std::string Fault;
  std::u16string Text = BstrText(reinterpret_cast<KX_BSTR>(static_cast<std::uintptr_t>(Register)), &Fault);
  if (!Fault.empty()) AbiHost.Faults.push_back(std::string(Argument) + ": " + Fault);
  return Text;
}

void CheckBound(std::uint32_t Eax, const char *Callback) {
  if (Eax != Word(&AbiHost)) AbiHost.Faults.push_back(std::string(Callback) + ": EAX is not the bound object");
}

}  // namespace
}  // namespace kx::test

extern "C" void KxAbiOnLog(std::uint32_t Eax, std::uint32_t Edx, std::uint32_t Ecx) {
  using namespace kx::test;
  CheckBound(Eax, "log callback");
  if (StubText(Edx, "aSender") != u"TSmartcard") AbiHost.Faults.push_back("aSender in EDX is not TSmartcard");
  AbiHost.Lines.push_back(StubText(Ecx, "aMsg"));
}

extern "C" void KxAbiOnCardID(std::uint32_t Eax, std::uint32_t Edx) {
  using namespace kx::test;
  CheckBound(Eax, "card-ID callback");
  AbiHost.CardIDs.push_back(StubText(Edx, "aCardID"));
}

extern "C" void KxAbiOnEvent(std::uint32_t Eax, std::uint32_t Edx) {
  using namespace kx::test;
  CheckBound(Eax, "event callback");
  const auto *Event = reinterpret_cast<const KX_Event *>(static_cast<std::uintptr_t>(Edx));
  AbiHost.Records.push_back(std::u16string(1, static_cast<char16_t>(u'0' + Event->Kind)) + u" " +
                            StubText(Word(Event->Reader), "Reader"));
}

namespace kx::test {
namespace {

// The export and the slots, each reached only by hand-written calls.
class Abi : public ::testing::Test {
 protected:
  void SetUp() override {
    AbiHost = {};
    AbiCall(Word(SmartcardExport()), Word(&Intf));
    ASSERT_NE(Intf, nullptr);
    Slots = Intf->lpVtbl;
    AbiCall(Word(Slots->SetLogCallback), Word(Intf), {Word(&KxAbiLogStub), Word(&AbiHost)});
    AbiCall(Word(Slots->SetCardIDCallback), Word(Intf), {Word(&KxAbiCardIDStub), Word(&AbiHost)});
  }
  void TearDown() override {
    if (Intf) AbiCall(Word(Slots->Free), Word(Intf));
    EXPECT_THAT(AbiHost.Faults, IsEmpty());
  }

  IKX_Smartcard *Intf = nullptr;
  const IKX_SmartcardVtbl *Slots = nullptr;
};

// Run with Wine's own winscard.dll, which refuses a context.
using AbiBuiltinWinscard = Abi;

TEST_F(AbiBuiltinWinscard, EverySlotKeepsTheConvention) {
  void *Obj = nullptr;
  EXPECT_EQ(AbiCall(Word(Slots->QueryInterface), Junk, {Word(Intf), Word(&IID_IKX_Smartcard), Word(&Obj)}), 0u);
  EXPECT_EQ(Obj, Intf);
  const KX_GUID Other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(AbiCall(Word(Slots->QueryInterface), Junk, {Word(Intf), Word(&Other), Word(&Obj)}), 0x80004002u);
  EXPECT_EQ(Obj, nullptr);
  EXPECT_EQ(AbiCall(Word(Slots->AddRef), Junk, {Word(Intf)}), 0xFFFFFFFFu);
  EXPECT_EQ(AbiCall(Word(Slots->Release), Junk, {Word(Intf)}), 0xFFFFFFFFu);

  AbiCall(Word(Slots->Start), Word(Intf));
  EXPECT_THAT(AbiHost.Lines, ElementsAre(u"SCardEstablishContext failed."));
}

// Run with the fake resource manager: a card's identifier and its removal reach the stubs.
class AbiFake : public Abi {
 protected:
  void SetUp() override {
    World.emplace();  // before the smartcard object, whose contexts a reset would drop
    Abi::SetUp();
  }
  std::optional<fake::FakeWorld> World;
};

TEST_F(AbiFake, CardIdentifierAndRemovalReachTheStub) {
  // The event callback's export: Card in EAX, Code in EDX, Data in ECX, nothing on the stack.
  EXPECT_EQ(AbiCall(Word(kxtest::shipped::EventCallbackExport()), Word(Intf), {}, Word(&KxAbiEventStub), Word(&AbiHost)),
            0u);
  World->AddReader("Reader 0");
  World->SetCardAnswer("Reader 0", fake::Hex("FF CA 00 00 00"), fake::Hex("04 A1 B2 C3 90 00"));
  World->InsertCard("Reader 0", fake::Hex("3B 8F 80 01"));
  AbiCall(Word(Slots->Start), Word(Intf));
  EXPECT_THAT(AbiHost.Lines, ElementsAre(u"SCardEstablishContext succeeded."));
  ASSERT_TRUE(PumpUntil([] { return !AbiHost.CardIDs.empty(); }));
  EXPECT_THAT(AbiHost.CardIDs, ElementsAre(u"04 A1 B2 C3"));
  World->RemoveCard("Reader 0");
  ASSERT_TRUE(PumpUntil([] { return AbiHost.CardIDs.size() == 2; }));
  EXPECT_EQ(AbiHost.CardIDs.back(), u"");
  EXPECT_THAT(AbiHost.Records, ElementsAre(u"1 Reader 0", u"3 Reader 0", u"4 Reader 0", u"5 Reader 0"));
  AbiCall(Word(Slots->Free), Word(Intf));
  Intf = nullptr;
}

}  // namespace
}  // namespace kx::test
