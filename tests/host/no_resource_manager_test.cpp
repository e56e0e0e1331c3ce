// The shipped library where the resource manager cannot be reached: Linux with no loadable
// libpcsclite.so.1, Windows (Wine) with Wine's own winscard.dll, which refuses a context.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kx_host.h"
#include "pcsc/LX_PCSCDef.h"
#include "pcsc/LX_Periods.h"
#include "platform/library.h"

namespace kx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NoResourceManager, StartLogsTheFailureAndNothingElse) {
#if !defined(_WIN32)
  // The test means something only while the system's copy stays hidden.
  ASSERT_EQ(platform::LoadSystemLibrary(PCSC_LIBRARY_NAME), 0u) << PCSC_LIBRARY_NAME << " is reachable";
#endif
  THostRecorder Host;
  THostSmartcard Card;
  Card.Install(Host);
  Card.Start();
  EXPECT_THAT(Host.Lines, ElementsAre(u"SCardEstablishContext failed."));
  // Idle: no tick within three of the shipped periods, nothing handed over.
  ASSERT_TRUE(PumpUntilQuiet(3 * static_cast<int>(TPeriods{}.Tick)));
  EXPECT_THAT(Host.Lines, ElementsAre(u"SCardEstablishContext failed."));
  Card.Start();
  EXPECT_THAT(Host.Lines, ElementsAre(u"SCardEstablishContext failed.", u"SCardEstablishContext failed."));
  Card.Free();
  EXPECT_EQ(Host.Lines.size(), 2u);
  EXPECT_THAT(Host.CardIDs, IsEmpty());
  EXPECT_THAT(Host.Faults, IsEmpty());
}

}  // namespace
}  // namespace kx::test
