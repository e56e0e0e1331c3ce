// POSIX: the message queue of the library's units linked into the test.
#include "host/uKX_SmartcardIntf.h"
#include "kxtest.h"

namespace kxtest {

int PumpMessages(int TimeoutMs) { return KX_ProcessMessages(TimeoutMs); }

}  // namespace kxtest
