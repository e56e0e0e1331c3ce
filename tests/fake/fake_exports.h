// The 48 exports of the fake (Windows: 50, with the service's started event), declared once for
// every file of it that defines or calls them: the 22 PC/SC functions under the platform's
// names, each with the binding's own function-pointer type, so a signature that drifts from
// pcsc/LX_PCSCDef.h does not compile; the control
// functions of fake_ctl.h (defined in fake_ctl.cpp, but for the identity) and the library's
// period hook. The PC/SC functions are done by FakeDo_<name> (fake_pcsc.cpp, of the same type);
// fake_variant.cpp exports them under their names, with the identity and the period hook.
//
// Variants of the library are built from the same sources with some exports renamed away
// (-D<export>=FakeOmitted_<export>, tests/fake/CMakeLists.txt), so that the binding does not
// find them. Only fake_variant.cpp is compiled per variant, so the renaming reaches these
// declarations and its definitions alike; what the functions do is compiled once.
#pragma once

#include <type_traits>

#include "pcsc/LX_PCSCDef.h"
#include "tests/fake/fake_ctl.h"

#if defined(_WIN32)
#  define FAKE_EXPORT extern "C" __declspec(dllexport)
#  define FAKE_W(name) name##W
#else
#  define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#  define FAKE_W(name) name
#endif

#define FAKE_NAME_plain(name) name
#define FAKE_NAME_wide(name) FAKE_W(name)
#define FAKE_DECLARE(Name, Text, Lookup, Params, Args) \
  FAKE_EXPORT std::remove_pointer_t<kx::T##Name> FAKE_NAME_##Text(Name);
KX_PCSC_FUNCTIONS(FAKE_DECLARE)
#undef FAKE_DECLARE

#define FAKE_DECLARE_DO(Name, Text, Lookup, Params, Args) std::remove_pointer_t<kx::T##Name> FakeDo_##Name;
KX_PCSC_FUNCTIONS(FAKE_DECLARE_DO)
#undef FAKE_DECLARE_DO

#define FAKE_DECLARE_CTL(result, name, params) FAKE_EXPORT result name params;
KX_FAKE_CTL_FUNCTIONS(FAKE_DECLARE_CTL)
#undef FAKE_DECLARE_CTL

FAKE_EXPORT std::remove_pointer_t<kx::TPeriodsHook> KX_TestPeriods;

#if defined(_WIN32)
// Windows' started event of the service, logged as calls of those names.
void *FakeDo_SCardAccessStartedEvent();
void FakeDo_SCardReleaseStartedEvent();
#endif
