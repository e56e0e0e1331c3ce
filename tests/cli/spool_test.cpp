// The station's store on a real directory: what is stored comes back after a reopen, in order,
// until forgotten; ids never repeat, also when the store is lost; the bound stores only what fits;
// a damaged database is moved aside for a new one; the older store's files are taken over once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "station/spool.h"

namespace kxcard {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own under /tmp, so no test meets the stores or damaged
// files of another. The stores themselves are locals of the test bodies and are closed before
// TearDown deletes the tree.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char Template[] = "/tmp/kx-spool.XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    FRoot = Template;
    FDir = FRoot + "/a/b";  // parents are made too
  }
  void TearDown() override { fs::remove_all(FRoot); }

  // FError is cleared so that a message read after a failure belongs to that call. FFound is not
  // cleared here: tests that open twice and read it count on Spool::Open writing it anew.
  std::unique_ptr<Spool> Open(std::size_t Max = 100) {
    FError.clear();
    return Spool::Open(FDir, Max, FError, FFound);
  }

  // Stores Texts as one batch; the ids given.
  static std::vector<std::string> Add(Spool &Store, const std::vector<std::string> &Texts) {
    std::vector<Spool::Event> Stored;
    std::string Error;
    // Add succeeds also when the bound lets only some of Texts in; the number of ids returned, not
    // the result, shows how many were stored.
    EXPECT_TRUE(Store.Add(Texts, "s", 1000, Stored, Error)) << Error;
    std::vector<std::string> Ids;
    for (const auto &E : Stored) Ids.push_back(E.Id);
    return Ids;
  }

  static std::vector<Spool::Event> All(Spool &Store) {
    std::vector<Spool::Event> Out;
    std::string Error;
    // Sequence numbers start at 1, so loading from 0 leaves out none.
    EXPECT_TRUE(Store.Load(0, 1000, Out, Error)) << Error;
    return Out;
  }

  static std::vector<std::string> Cards(Spool &Store) {
    std::vector<std::string> Out;
    for (const auto &E : All(Store)) Out.push_back(E.Card);
    return Out;
  }

  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a following Open reads it. An existing file is emptied first, and FDir must already exist.
  void Write(const std::string &Name, const std::string &Content) { std::ofstream(FDir + "/" + Name) << Content; }
  // A file that cannot be opened reads as an empty string, not as an error.
  static std::string Read(const std::string &Path) {
    std::ostringstream Text;
    Text << std::ifstream(Path).rdbuf();
    return Text.str();
  }

  std::string FRoot, FDir, FError;
  Spool::Found FFound;
};

TEST_F(SpoolTest, StoredEventsSurviveAReopenInOrderUntilForgotten) {
  std::string Identity;
  {
    // The block closes this store before the next Open, which would otherwise be refused as a
    // second user of the directory.
    auto Store = Open();
    ASSERT_TRUE(Store) << FError;
    Identity = Store->Identity();
    EXPECT_EQ(Identity.size(), 16u);
    // An id joins the "s" given to Add, the store's identity and the sequence number; the second
    // batch goes on at 3 instead of starting again.
    EXPECT_EQ(Add(*Store, {"{\"n\":1}", "{\"n\":2}"}),
              (std::vector<std::string>{"s:" + Identity + ":1", "s:" + Identity + ":2"}));
    EXPECT_EQ(Add(*Store, {"{\"n\":3}"}), std::vector<std::string>{"s:" + Identity + ":3"});
    EXPECT_EQ(Store->Size(), 3u);
    // An exact comparison: mode 0700, with no bit for group or others.
    EXPECT_EQ((fs::status(FDir).permissions() & fs::perms::all), fs::perms::owner_all);
  }
  auto Store = Open();
  ASSERT_TRUE(Store) << FError;
  EXPECT_EQ(Store->Identity(), Identity);
  EXPECT_EQ(Cards(*Store), (std::vector<std::string>{"{\"n\":1}", "{\"n\":2}", "{\"n\":3}"}));
  EXPECT_EQ(All(*Store)[0].StoredMs, 1000);
  std::string Error;
  ASSERT_TRUE(Store->Forget({1, 2}, Error)) << Error;
  std::vector<Spool::Event> After;
  ASSERT_TRUE(Store->Load(1, 10, After, Error));
  ASSERT_EQ(After.size(), 1u);
  EXPECT_EQ(After[0].Seq, 3u);
  // Reset first: in the assignment alone, Open would run while the old store still held the
  // directory, and would fail.
  Store.reset();
  Store = Open();
  EXPECT_EQ(Cards(*Store), std::vector<std::string>{"{\"n\":3}"});
  // Numbers go on after the highest ever used, also once every event was forgotten.
  ASSERT_TRUE(Store->Forget({3}, Error));
  EXPECT_EQ(Add(*Store, {"{\"n\":4}"}), std::vector<std::string>{"s:" + Identity + ":4"});
}

TEST_F(SpoolTest, TheBoundStoresOnlyWhatFits) {
  auto Store = Open(2);
  ASSERT_TRUE(Store) << FError;
  // With room for 2 the batch is cut after "b", and "d" then finds no room. Forgetting event 1
  // frees one place, which "e" takes.
  EXPECT_EQ(Add(*Store, {"a", "b", "c"}).size(), 2u);
  EXPECT_EQ(Add(*Store, {"d"}).size(), 0u);
  std::string Error;
  ASSERT_TRUE(Store->Forget({1}, Error));
  EXPECT_EQ(Add(*Store, {"e"}).size(), 1u);
  EXPECT_EQ(Cards(*Store), (std::vector<std::string>{"b", "e"}));
}

TEST_F(SpoolTest, ALostStoreIsNoticedAndItsSuccessorHasNewIds) {
  auto Store = Open();
  ASSERT_TRUE(Store) << FError;
  const std::string First = Store->Identity();
  Add(*Store, {"a"});
  EXPECT_TRUE(Store->StillThere());
  // Deletes the directory under the open store; StillThere has to notice this without a reopen.
  fs::remove_all(FDir);
  EXPECT_FALSE(Store->StillThere());
  Store.reset();
  Store = Open();
  ASSERT_TRUE(Store) << FError;
  // The new store numbers from 1 again, so "a" and "b" both have number 1 and only the identity
  // keeps their ids apart.
  EXPECT_NE(Store->Identity(), First);
  EXPECT_EQ(Add(*Store, {"b"}), std::vector<std::string>{"s:" + Store->Identity() + ":1"});
}

TEST_F(SpoolTest, ADamagedStoreIsMovedAsideAndANewOneStarted) {
  std::string Identity;
  {
    auto Store = Open();
    ASSERT_TRUE(Store) << FError;
    Identity = Store->Identity();
  }
  for (const std::string Damage : {"garbage, no database", ""}) {
    // Overwrites the closed store's database with plain text, in the first round 20 + 8192 bytes.
    Write("events.sqlite", std::string(Damage) + std::string(8192, 'x'));
    auto Store = Open();
    ASSERT_TRUE(Store) << FError;
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the name open.
    EXPECT_EQ(FFound.MovedAside.rfind(FDir + "/events.sqlite.damaged-", 0), 0u) << FFound.MovedAside;
    EXPECT_EQ(Read(FFound.MovedAside).substr(0, Damage.size()), Damage);
    EXPECT_NE(Store->Identity(), Identity);
    EXPECT_EQ(Store->Size(), 0u);
    Store.reset();
    fs::remove(FFound.MovedAside);
  }
  // A database, but none of kxcard's.
  fs::remove(FDir + "/events.sqlite");
  // Needs the sqlite3 command line tool on the PATH. Its file is a valid SQLite database, so the
  // store has to tell by the content that it is not its own.
  ASSERT_EQ(std::system(("sqlite3 " + FDir + "/events.sqlite 'CREATE TABLE t(x)'").c_str()), 0);
  auto Store = Open();
  ASSERT_TRUE(Store) << FError;
  EXPECT_FALSE(FFound.MovedAside.empty());
}

TEST_F(SpoolTest, TheOlderStoresFilesAreTakenOverOnceInOrder) {
  fs::create_directories(FDir);
  // 12 is written before 3, so the order found below, door:3 then door:12, comes from the numbers
  // and not from the time of writing.
  Write("00000000000000000012.event", SpoolRecord("{\"id\":\"door:12\",\"time\":\"B\"}"));
  Write("00000000000000000003.event", SpoolRecord("{\"id\":\"door:3\",\"time\":\"A\"}"));
  const std::string Good = SpoolRecord("{\"id\":\"door:7\"}");
  Write("00000000000000000007.event", Good.substr(0, Good.size() - 3));  // cut short: left there
  Write("00000000000000000009.event", std::string((1 << 20) + 10, 'x'));  // too large: left there
  Write(".00000000000000000013.event.tmp", "half");                     // never complete
  Write("sequence", "next 1013\n");
  auto Store = Open();
  ASSERT_TRUE(Store) << FError;
  EXPECT_EQ(FFound.TakenOver, 2u);
  EXPECT_EQ(FFound.Dropped, 1u);
  // The two files left in place give a note each, in the order of their numbers: 7 is damaged, 9
  // too large. The half-written .tmp file is the one counted as dropped.
  ASSERT_EQ(FFound.Notes.size(), 2u);
  EXPECT_NE(FFound.Notes[0].find("damaged"), std::string::npos) << FFound.Notes[0];
  EXPECT_NE(FFound.Notes[1].find("larger than"), std::string::npos) << FFound.Notes[1];
  const auto Events = All(*Store);
  ASSERT_EQ(Events.size(), 2u);
  EXPECT_EQ(Events[0].Id, "door:3");
  // The id is taken out of the JSON and becomes the event's own; the rest stays as the card.
  EXPECT_EQ(Events[0].Card, "{\"time\":\"A\"}");
  EXPECT_EQ(Events[1].Id, "door:12");
  EXPECT_FALSE(fs::exists(FDir + "/00000000000000000003.event"));
  EXPECT_FALSE(fs::exists(FDir + "/sequence"));
  EXPECT_TRUE(fs::exists(FDir + "/00000000000000000007.event"));
  // Once: a file that comes back (it could not be deleted) is not taken again.
  Write("00000000000000000003.event", SpoolRecord("{\"id\":\"door:3\",\"time\":\"A\"}"));
  Store.reset();
  Store = Open();
  ASSERT_TRUE(Store) << FError;
  EXPECT_EQ(FFound.TakenOver, 0u);
  EXPECT_EQ(All(*Store).size(), 2u);
}

TEST_F(SpoolTest, ASecondUserAndAFileInTheWayAreErrors) {
  auto First = Open();
  ASSERT_TRUE(First) << FError;
  EXPECT_FALSE(Open());
  EXPECT_NE(FError.find("in use by another kxcard"), std::string::npos) << FError;
  // Closed so that the next failure comes from the directory standing in the database's place and
  // not from a second user. Such an entry is refused, not moved aside like a damaged file.
  First.reset();
  fs::remove(FDir + "/events.sqlite");
  fs::create_directory(FDir + "/events.sqlite");
  EXPECT_FALSE(Open());
  EXPECT_NE(FError.find("not a regular file"), std::string::npos) << FError;
}

TEST(SpoolRecord, RoundTripsAnyPayload) {
  // The length 11 is needed: without it the string would end at the NUL, after 9 characters, and
  // no payload would have one inside.
  for (const std::string &Payload : {std::string(), std::string("{\"a\":1}"), std::string("two\nlines\0x", 11)}) {
    std::string Back;
    ASSERT_TRUE(ParseSpoolRecord(SpoolRecord(Payload), Back));
    EXPECT_EQ(Back, Payload);
  }
}

}  // namespace
}  // namespace kxcard
