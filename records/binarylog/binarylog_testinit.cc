// Marks the framework initialised for the tests that need log files and the
// global process id. Log lines go to standard error only, and the start-up
// writes no banner or syslog line.
#include "base/flag/flag.h"
#include "base/zunderby/testinit.h"

namespace zb::binarylog {
void MarkInitializedForTest() {
  (void)flag::Set("syslog_on_start", "false");
  (void)flag::Set("silent_init", "true");
  (void)flag::Set("logtostderr", "true");
  zunderby::testinit::Start();
}
}  // namespace zb::binarylog
