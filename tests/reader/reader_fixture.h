// Fixtures of the reader tests, each building on the one before: the fake loaded and the
// binding initialised, one reader with its reader object, a card present on it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string_view>
#include <string>
#include <vector>

#include "pcsc/LX_PCSCRaw.h"
#include "readers/LX_PCSC.h"
#include "tests/fake/fake_world.h"

namespace kx {

// The reader's fields that have no property.
class TPCSCReaderTestAccess {
 public:
  static bool ValidCard(const TPCSCReader &R) { return R.FValidCard; }
  static bool DirectMode(const TPCSCReader &R) { return R.FDirectMode; }
  static TPcscHandle Context(const TPCSCReader &R) { return R.FPCSCDeviceContext; }
  static const std::u16string &Serial(const TPCSCReader &R) { return R.FSerial; }
  static std::uint32_t VendorIFDVersion(const TPCSCReader &R) { return R.FVendorIFDVersion; }
};

namespace test {

using fake::FakeCall;
using fake::FakeWorld;
using fake::Hex;
using Access = TPCSCReaderTestAccess;

// Table cases are named by their Name, in test names and in failure messages.
struct CaseName {
  template <typename T>
  std::string operator()(const testing::TestParamInfo<T> &Info) const {
    return Info.param.Name;
  }
};
template <typename T>
  requires requires(const T &Case) { std::string_view(Case.Name); }
void PrintTo(const T &Case, std::ostream *Out) {
  *Out << Case.Name;
}

inline const TBytes kAtr = Hex("3B 8F 80 01");
inline const TBytes kOtherAtr = Hex("3B 02 14 50");

// The fake loaded and the binding initialised.
class BindingTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Raw.Initialize()); }

  FakeWorld World;  // first, so it outlives the binding
  TPCSCRaw Raw;
};

// One empty reader and its reader object, whose events are recorded with what the handler saw.
class ReaderTest : public BindingTest {
 protected:
  static constexpr const char *kName = "Reader A";

  struct Event {
    TCardState State;
    TPcscHandle CardHandle;
    TPcscProtocol Protocol;
    TBytes ATR;
    int Disconnects;  // SCardDisconnect calls made by then
  };

  void SetUp() override {
    BindingTest::SetUp();
    World.AddReader(kName);
    Reader = std::make_unique<TPCSCReader>(TReaderName(u"Reader A"), &Raw);
    Reader->SetOnCardStateChanged(TOnPCSCReaderEvent::Bind<&ReaderTest::Changed>(this));
  }
  void TearDown() override { Reader.reset(); }

  void Changed(TPCSCReader *Sender) {
    EXPECT_EQ(Sender, Reader.get());
    Events.push_back(Event{Sender->CardState(), Sender->CardHandle(), Sender->Protocol(), Sender->ATR(),
                           World.CallCount("SCardDisconnect")});
  }

  // The only call of Function since the log was last cleared.
  FakeCall OnlyCall(std::string_view Function) const {
    auto Calls = World.Calls(Function);
    EXPECT_EQ(Calls.size(), 1u) << World.LogText();
    return Calls.empty() ? FakeCall{} : Calls.front();
  }

  // Transmit and TransmitSW both answer Expected, with an empty answer and no status word.
  void ExpectExchangesFail(TPcscResult Expected) {
    TBytes Out = Hex("EE");
    EXPECT_EQ(Reader->Transmit(Hex("FF CA 00 00 00"), Out), Expected);
    EXPECT_TRUE(Out.empty());
    Out = Hex("EE");
    std::uint16_t SW = 0xFFFF;
    EXPECT_EQ(Reader->TransmitSW(Hex("FF CA 00 00 00"), Out, SW), Expected);
    EXPECT_TRUE(Out.empty());
    EXPECT_EQ(SW, 0);
  }

  std::unique_ptr<TPCSCReader> Reader;
  std::vector<Event> Events;
};

// A card present and not in use, seen by one check: the reader is available.
class CardTest : public ReaderTest {
 protected:
  void SetUp() override {
    ReaderTest::SetUp();
    World.InsertCard(kName, kAtr);
    Reader->CheckCardState();
    ASSERT_EQ(Reader->CardState(), csAvailable);
    Events.clear();
    World.ClearCalls();
  }
};

}  // namespace test
}  // namespace kx
