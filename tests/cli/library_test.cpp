// The loader of the station's and the wedge's libraries: a table filled from its libraries in
// order, once for the process, and the reasons, in each room's words, when it cannot be.
#include <gtest/gtest.h>

#include <cstring>
#include <math.h>
#include <string>

#include "common/library.h"

// Declared for the tables below, found in no library.
extern "C" int kx_no_such_function(void);

namespace kxcard {
namespace {

// strlen in the C library, cbrtf in the maths library, which the C library does not load.
#define KX_C_FUNCTIONS(X) X(strlen) X(cbrtf)
struct CLibraries {
  static constexpr const char *Sonames[] = {"libc.so.6", "libm.so.6"}, *Name = "libc and libm", *Package = "libc6";
  KX_LIBRARY_FUNCTIONS(KX_C_FUNCTIONS)
};

#define KX_LACKING_FUNCTIONS(X) X(strlen) X(kx_no_such_function) X(cbrtf)
struct LackingLibrary {
  static constexpr const char *Sonames[] = {"libc.so.6"}, *Name = Sonames[0], *Package = "libc6";
  KX_LIBRARY_FUNCTIONS(KX_LACKING_FUNCTIONS)
};

#define KX_ABSENT_FUNCTIONS(X) X(kx_no_such_function)
struct AbsentLibrary {
  static constexpr const char *Sonames[] = {"libc.so.6", "libkx-absent.so.7"}, *Name = "libkx-absent",
                               *Package = "libkx-absent7";
  KX_LIBRARY_FUNCTIONS(KX_ABSENT_FUNCTIONS)
};

// Each function is found in the first library that has it, and the table is made once.
TEST(KxcardLibrary, FillsTheTableFromItsLibrariesOnce) {
  LibraryFailure Failure;
  const CLibraries *C = LoadedLibrary<CLibraries>(Failure);
  ASSERT_NE(C, nullptr) << Failure.Text();
  EXPECT_EQ(C->strlen("04A16A81"), 8u);
  EXPECT_EQ(C->cbrtf(27.0f), 3.0f);
  EXPECT_EQ(LoadedLibrary<CLibraries>(Failure), C);
}

// The first function that none of the libraries has is named, in the station's words and in the
// wedge's, and so again at the next call.
TEST(KxcardLibrary, NamesTheFunctionALibraryLacks) {
  for (int Call = 0; Call < 2; ++Call) {
    LibraryFailure Failure;
    EXPECT_EQ(LoadedLibrary<LackingLibrary>(Failure), nullptr);
    EXPECT_EQ(Failure.Text(), "libc.so.6 lacks kx_no_such_function: too old a version");
    EXPECT_EQ(Failure.NeededBy("/dev/uinput"),
              "/dev/uinput needs libc.so.6 (Debian: libc6): it has no kx_no_such_function");
  }
}

// A library that cannot be loaded, after one that could: the dynamic loader's reason with the
// Debian package that has it.
TEST(KxcardLibrary, SaysWhyALibraryCannotBeLoaded) {
  LibraryFailure Failure;
  EXPECT_EQ(LoadedLibrary<AbsentLibrary>(Failure), nullptr);
  EXPECT_NE(Failure.Reason.find("libkx-absent.so.7"), std::string::npos) << Failure.Reason;
  EXPECT_EQ(Failure.Text(), "cannot load libkx-absent (Debian's package libkx-absent7): " + Failure.Reason);
  EXPECT_EQ(Failure.NeededBy("the X display :0"),
            "the X display :0 needs libkx-absent (Debian: libkx-absent7): " + Failure.Reason);
}

}  // namespace
}  // namespace kxcard
