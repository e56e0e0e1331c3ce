// The host guide's C and C++ examples, compiled as they stand with their main renamed, run on
// this thread against the fake resource manager.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/fake/fake_world.h"

extern "C" int kx_example_c_main(int argc, char **argv);
int kx_example_cpp_main(int argc, char **argv);

namespace {

using namespace kx::fake;

struct Example {
  const char *Name;
  int (*Main)(int, char **);
};

// Runs the example with COUNT and returns its exit status and output lines.
int RunExample(const Example &Ex, const char *Count, std::vector<std::string> &Lines) {
  std::string Name = Ex.Name;
  std::string Arg = Count;
  char *Argv[] = {Name.data(), Arg.data(), nullptr};
  testing::internal::CaptureStdout();
  const int Status = Ex.Main(2, Argv);
  std::istringstream Out(testing::internal::GetCapturedStdout());
  Lines.clear();
  for (std::string Line; std::getline(Out, Line);) Lines.push_back(Line);
  return Status;
}

std::ptrdiff_t IndexOf(const std::vector<std::string> &Lines, const std::string &Line) {
  for (std::size_t I = 0; I < Lines.size(); ++I)
    if (Lines[I] == Line) return static_cast<std::ptrdiff_t>(I);
  return -1;
}

class ExampleTest : public testing::TestWithParam<Example> {
 protected:
  FakeWorld World;
};

// Two cards in two readers: the example waits for both identifiers, then frees and ends.
TEST_P(ExampleTest, PrintsEveryLineAndEndsAfterCountIdentifiers) {
  World.AddReader("Reader 0");
  World.AddReader("Reader 1");
  World.InsertCard("Reader 0", Hex("3B 8F 80 01"));
  World.InsertCard("Reader 1", Hex("3B 8F 80 01"));
  World.SetCardAnswer("Reader 0", Hex("FF CA 00 00 00"), Hex("04 A1 B2 C3 90 00"));
  World.SetCardAnswer("Reader 1", Hex("FF CA 00 00 00"), Hex("01 02 03 04 05 06 07 90 00"));

  std::vector<std::string> Lines;
  ASSERT_EQ(RunExample(GetParam(), "2", Lines), 0);
  ASSERT_FALSE(Lines.empty());
  EXPECT_EQ(Lines.front(), "TSmartcard: SCardEstablishContext succeeded.");
  for (const char *Reader : {"Reader 0", "Reader 1"}) {
    const std::string R = Reader;
    EXPECT_NE(IndexOf(Lines, "TSmartcard: New reader found: " + R), -1) << R;
    EXPECT_NE(IndexOf(Lines, "TSmartcard: Card State changed in " + R + " to available"), -1) << R;
  }
  for (const std::string Id : {"04 A1 B2 C3", "01 02 03 04 05 06 07"}) {
    const auto Logged = IndexOf(Lines, "TSmartcard: Card ID: " + Id);
    EXPECT_NE(Logged, -1) << Id;
    EXPECT_EQ(IndexOf(Lines, "card: " + Id), Logged + 1) << "the callback follows its log line";
  }
  EXPECT_EQ(Lines.back().rfind("card: ", 0), 0u) << "nothing after the last identifier wanted";
  EXPECT_EQ(World.OpenCards(), 0);
}

// Without a resource manager nothing would ever come: the example says so and ends.
TEST_P(ExampleTest, EndsAtOnceWithoutResourceManager) {
  World.StopResourceManager();
  std::vector<std::string> Lines;
  EXPECT_EQ(RunExample(GetParam(), "1", Lines), 1);
  EXPECT_EQ(Lines, std::vector<std::string>{"TSmartcard: SCardEstablishContext failed."});
}

INSTANTIATE_TEST_SUITE_P(Guide, ExampleTest,
                         testing::Values(Example{"C", kx_example_c_main}, Example{"Cpp", kx_example_cpp_main}),
                         [](const testing::TestParamInfo<Example> &Info) { return std::string(Info.param.Name); });

}  // namespace
