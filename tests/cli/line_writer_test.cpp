#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "line_writer.h"

namespace kxcard {
namespace {

using Outcome = LineWriter::Outcome;

// An output that takes nothing while it is held: each write waits until it is let go (or
// stopped). It keeps what it was given and answers Result.
class HeldOutput {
 public:
  Outcome Write(const std::string &Text) {
    std::unique_lock Guard(FLock);
    ++FWrites;
    FChanged.notify_all();
    FChanged.wait(Guard, [this] { return !FHeld || FStopped; });
    if (FStopped) return Outcome::Stopped;
    FText += Text;
    return Result;
  }
  void Let() {
    std::lock_guard Guard(FLock);
    FHeld = false;
    FChanged.notify_all();
  }
  void Stop() {
    std::lock_guard Guard(FLock);
    FStopped = true;
    FChanged.notify_all();
  }
  // Waits until a write has begun.
  void WaitForWrite() {
    std::unique_lock Guard(FLock);
    FChanged.wait(Guard, [this] { return FWrites > 0; });
  }
  std::string Text() {
    std::lock_guard Guard(FLock);
    return FText;
  }

  Outcome Result = Outcome::Written;

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FHeld = true;
  bool FStopped = false;
  int FWrites = 0;
  std::string FText;
};

struct Writer {
  explicit Writer(std::size_t MaxBytes)
      : W([this](const std::string &Text) { return Out.Write(Text); },
          [](std::uint64_t Count) { return std::to_string(Count) + " dropped"; }, MaxBytes,
          [this](Outcome How) { Failures.push_back(How); }, [this] { Out.Stop(); }) {}
  HeldOutput Out;
  std::vector<Outcome> Failures;  // written by the writer's thread, read after Finish
  LineWriter W;
};

TEST(KxcardLineWriter, AStalledOutputDropsWhatDoesNotFitAndSaysSoWhenItTakesAgain) {
  Writer T(20);
  EXPECT_TRUE(T.W.Add("first"));
  T.Out.WaitForWrite();  // the output holds "first"
  // The host thread goes on at once: what fits waits, the rest is dropped.
  EXPECT_TRUE(T.W.Add("kept 1"));
  EXPECT_TRUE(T.W.Add("kept 2"));
  for (int I = 0; I < 100; ++I) EXPECT_FALSE(T.W.Add("dropped " + std::to_string(I)));
  EXPECT_EQ(T.W.Dropped(), 100u);
  T.Out.Let();
  EXPECT_TRUE(T.W.Finish(std::chrono::seconds(60)));
  EXPECT_EQ(T.Out.Text(), "first\nkept 1\nkept 2\n100 dropped\n");
  EXPECT_TRUE(T.Failures.empty());
}

TEST(KxcardLineWriter, TheNoteComesBeforeTheLinesAfterTheDrop) {
  Writer T(8);
  T.W.Add("first");
  T.Out.WaitForWrite();
  T.W.Add("wait");    // fits: 5 of 8
  T.W.Add("lost");    // does not
  T.Out.Let();
  // Once the writer took "wait", a later line finds room; the note goes before it at the latest.
  while (!T.W.Add("later")) {
  }
  T.W.Finish(std::chrono::seconds(60));
  EXPECT_EQ(T.Out.Text(), "first\nwait\n" + std::to_string(T.W.Dropped()) + " dropped\nlater\n");
}

TEST(KxcardLineWriter, AFailedOutputIsToldOnceAndTakesNoMore) {
  Writer T(1000);
  T.Out.Result = Outcome::BrokenPipe;
  T.Out.Let();
  T.W.Add("one");
  // The failure is told from the writer's thread; later lines are refused then.
  while (T.W.Add("more")) {
  }
  EXPECT_FALSE(T.W.Finish(std::chrono::seconds(60)));
  EXPECT_EQ(T.Failures, std::vector<Outcome>{Outcome::BrokenPipe});
}

TEST(KxcardLineWriter, TheEndStopsAnOutputThatTakesNothingAfterItsGrace) {
  Writer T(1000);
  T.W.Add("never taken");
  T.Out.WaitForWrite();
  EXPECT_FALSE(T.W.Finish(std::chrono::milliseconds(1)));
  EXPECT_EQ(T.Out.Text(), "");
  EXPECT_TRUE(T.Failures.empty()) << "a stop is no failure";
}

}  // namespace
}  // namespace kxcard
