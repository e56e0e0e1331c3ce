// The station's spool on a real directory: what is stored comes back after a reopen, in order,
// until forgotten; numbers never repeat; the bound refuses; damage is an error, never an empty queue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "station/spool.h"

namespace kxcard {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/kx-spool.XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    FRoot = Template;
    FDir = FRoot + "/a/b";  // parents are made too
  }
  void TearDown() override { fs::remove_all(FRoot); }

  std::unique_ptr<Spool> Open(std::size_t Max = 100) {
    std::size_t Dropped = 0;
    FError.clear();
    auto Store = Spool::Open(FDir, Max, FError, Dropped);
    FDropped = Dropped;
    return Store;
  }

  static Spool::Added Add(Spool &Store, const std::string &Text) {
    std::string Error;
    return Store.Add([&](std::uint64_t Seq) { return Text + "#" + std::to_string(Seq); }, Error);
  }

  static std::vector<std::string> Payloads(const Spool &Store) {
    std::vector<std::string> Out;
    for (const auto &E : Store.Waiting()) Out.push_back(E.Payload);
    return Out;
  }

  void Write(const std::string &Name, const std::string &Content) { std::ofstream(FDir + "/" + Name) << Content; }

  std::string FRoot, FDir, FError;
  std::size_t FDropped = 0;
};

TEST_F(SpoolTest, StoredEventsSurviveAReopenInOrderUntilForgotten) {
  {
    auto Store = Open();
    ASSERT_TRUE(Store) << FError;
    EXPECT_EQ(fs::status(FDir).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char *Text : {"a", "b", "c"}) ASSERT_EQ(Add(*Store, Text), Spool::Added::Stored);
    std::string Error;
    EXPECT_TRUE(Store->Forget(Store->Waiting()[1].Seq, Error)) << Error;
  }
  auto Store = Open();
  ASSERT_TRUE(Store) << FError;
  EXPECT_EQ(Payloads(*Store), (std::vector<std::string>{"a#1", "c#3"}));
  // Numbers go on past every one used before, also once all were forgotten.
  std::string Error;
  while (!Store->Waiting().empty()) ASSERT_TRUE(Store->Forget(Store->Waiting().front().Seq, Error));
  Store.reset();
  Store = Open();
  ASSERT_TRUE(Store) << FError;
  ASSERT_EQ(Add(*Store, "d"), Spool::Added::Stored);
  EXPECT_GT(Store->Waiting().back().Seq, 3u);
}

TEST_F(SpoolTest, FullRefusesTheNewestAndUsesNoNumber) {
  auto Store = Open(2);
  ASSERT_TRUE(Store) << FError;
  ASSERT_EQ(Add(*Store, "a"), Spool::Added::Stored);
  ASSERT_EQ(Add(*Store, "b"), Spool::Added::Stored);
  EXPECT_EQ(Add(*Store, "c"), Spool::Added::Full);
  EXPECT_EQ(Payloads(*Store), (std::vector<std::string>{"a#1", "b#2"}));
  std::string Error;
  ASSERT_TRUE(Store->Forget(1, Error));
  ASSERT_EQ(Add(*Store, "d"), Spool::Added::Stored);
  EXPECT_EQ(Store->Waiting().back().Payload, "d#3");
}

TEST_F(SpoolTest, AWriteCutShortIsDroppedAndCounted) {
  ASSERT_TRUE(Open()) << FError;
  Write(".00000000000000000007.event.tmp", "kxcard-event 1 40 ");
  auto Store = Open();
  ASSERT_TRUE(Store) << FError;
  EXPECT_EQ(FDropped, 1u);
  EXPECT_TRUE(Store->Waiting().empty());
  EXPECT_FALSE(fs::exists(FDir + "/.00000000000000000007.event.tmp"));
}

TEST_F(SpoolTest, DamageAndASecondUserAreErrors) {
  const std::string Good = SpoolRecord("{\"id\":\"s:1\"}");
  const std::vector<std::pair<std::string, std::string>> Damaged = {
      {"00000000000000000001.event", Good.substr(0, Good.size() - 3)},  // cut short
      {"00000000000000000001.event", Good + "x"},                       // longer than it says
      {"00000000000000000001.event", "garbage\n"},
      {"00000000000000000001.event", ""},
      {"00000000000000000001.event", std::string(Good).replace(Good.size() - 4, 1, "X")},  // CRC
      {"sequence", "next\n"},
      {"sequence", "12"},
  };
  for (const auto &[Name, Content] : Damaged) {
    fs::remove_all(FDir);
    ASSERT_TRUE(Open()) << FError;
    Write(Name, Content);
    EXPECT_FALSE(Open()) << Name << " '" << Content << "'";
    EXPECT_NE(FError.find("damaged"), std::string::npos) << FError;
  }
  fs::remove_all(FDir);
  auto First = Open();
  ASSERT_TRUE(First) << FError;
  EXPECT_FALSE(Open());
  EXPECT_NE(FError.find("in use by another kxcard"), std::string::npos) << FError;
}

TEST(SpoolRecord, RoundTripsAnyPayload) {
  for (const std::string &Payload : {std::string(), std::string("{\"a\":1}"), std::string("two\nlines\0x", 11)}) {
    std::string Back;
    ASSERT_TRUE(ParseSpoolRecord(SpoolRecord(Payload), Back));
    EXPECT_EQ(Back, Payload);
  }
}

}  // namespace
}  // namespace kxcard
