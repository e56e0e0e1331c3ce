// Run-time library loading.
#include "platform/library.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kx::platform {
namespace {

#ifdef _WIN32
constexpr const char *ProbeName = "kxprobe.dll";
#else
constexpr const char *ProbeName = "libkxprobe.so";
#endif

using TAnswer = int (*)();

// The copy in the system directory (Linux: the loader's path) answers 1. On Windows another copy
// beside the test program answers 2, and the default search order would find that one first.
TEST(LibraryTest, LoadsFromTheSystemDirectoryAndFindsExports) {
  const TLibHandle Library = LoadSystemLibrary(ProbeName);
  ASSERT_NE(Library, 0u);
  auto Answer = reinterpret_cast<TAnswer>(GetLibraryProc(Library, "KxProbeAnswer"));
  ASSERT_NE(Answer, nullptr);
  EXPECT_EQ(Answer(), 1);
  EXPECT_EQ(GetLibraryProc(Library, "KxProbeMissing"), nullptr);
  FreeSystemLibrary(Library);
#ifdef _WIN32
  // The planted copy is real: the default search order takes it.
  HMODULE Planted = LoadLibraryW(L"kxprobe.dll");
  ASSERT_NE(Planted, nullptr);
  EXPECT_EQ(reinterpret_cast<TAnswer>(reinterpret_cast<void *>(GetProcAddress(Planted, "KxProbeAnswer")))(), 2);
  FreeLibrary(Planted);
#endif
}

TEST(LibraryTest, MissingLibraryIsNoHandle) {
  EXPECT_EQ(LoadSystemLibrary("kx-no-such-library.dll"), 0u);
  EXPECT_EQ(GetLibraryProc(0, "KxProbeAnswer"), nullptr);
  FreeSystemLibrary(0);
}

}  // namespace
}  // namespace kx::platform
