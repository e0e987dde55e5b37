#include "base/zunderby/testinit.h"

#include <mutex>
#include <vector>

#include "base/flag/flag.h"
#include "base/zunderby/zunderby.h"

namespace zb::zunderby::testinit {

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    Init();
    (void)flag::Set("syslog_on_start", "false");
    // Marked first: the queued functions log, and their records belong in
    // the log files of an initialised process.
    internal::MarkInitialized();
    // Functions queued by the queue's own functions run too, in order.
    for (size_t i = 0;; ++i) {
      const std::vector<InitEntry> queue = internal::InitQueue();
      if (i >= queue.size()) break;
      queue[i].f();
    }
  });
}

}  // namespace zb::zunderby::testinit
