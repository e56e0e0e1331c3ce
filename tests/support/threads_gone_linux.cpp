// Linux: a test program ends only once the threads its tests made have gone. A freed object's
// monitor frees itself: it has left the library's code when Free returns, but its thread may
// still be ending. LeakSanitizer's check at exit stops every thread, and one that is just going
// away can crash it ("Tracer caught signal 11"), so the program waits for them, within a bound
// for one that a frozen fake still holds.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

int ThreadsOfThisProgram() {
  DIR *Tasks = opendir("/proc/self/task");
  if (!Tasks) return 0;
  int Count = 0;
  while (const dirent *Entry = readdir(Tasks))
    if (Entry->d_name[0] != '.') ++Count;
  closedir(Tasks);
  return Count;
}

class TTestThreadsGone : public ::testing::Environment {
 public:
  void SetUp() override { FBefore = ThreadsOfThisProgram(); }
  void TearDown() override {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (ThreadsOfThisProgram() > FBefore && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  int FBefore = 0;
};

const ::testing::Environment *const TestThreadsGone = ::testing::AddGlobalTestEnvironment(new TTestThreadsGone);

}  // namespace
