// What one library of the fake has of its own: its PC/SC exports under the platform's names (a
// variant renames some away), its identity and the library's period hook. Everything they do is
// compiled once, for every variant alike.
#include "tests/fake/fake_exports.h"

#ifndef KX_FAKE_IDENTITY
#  define KX_FAKE_IDENTITY "fake"
#endif

#define FAKE_DEFINE(Name, Text, Lookup, Params, Args) \
  FAKE_EXPORT TPcscLong KX_WINAPI FAKE_NAME_##Text(Name) Params { return FakeDo_##Name Args; }
namespace kx {
KX_PCSC_FUNCTIONS(FAKE_DEFINE)
}  // namespace kx
#undef FAKE_DEFINE

FAKE_EXPORT const char *FakeCtl_Identity(void) { return KX_FAKE_IDENTITY; }

#if defined(_WIN32)
// Windows' started event of the service: set while the fake's service runs.
FAKE_EXPORT void *KX_WINAPI SCardAccessStartedEvent(void) { return FakeDo_SCardAccessStartedEvent(); }
FAKE_EXPORT void KX_WINAPI SCardReleaseStartedEvent(void) { FakeDo_SCardReleaseStartedEvent(); }
#endif

// The library asks once, when it loads the fake.
FAKE_EXPORT void KX_WINAPI KX_TestPeriods(kx::TPeriods *Periods) { *Periods = kx::fake::FAKE_PERIODS; }
