// Marks the framework initialised for the tests that need log files and the
// global process id.
#include "tracing/globalpid/globalpid.h"

namespace zb::binarylog {
void MarkInitializedForTest() {
  globalpid::SetInitializedCheck([] { return true; });
}
}  // namespace zb::binarylog
