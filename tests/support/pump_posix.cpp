// POSIX: the message queue of the library's units linked into the test.
#include "kxtest.h"
#include "platform/messageloop.h"

namespace kxtest {

int PumpMessages(int TimeoutMs) { return kx::platform::ProcessMessages(TimeoutMs); }

}  // namespace kxtest
