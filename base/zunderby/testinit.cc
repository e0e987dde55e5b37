#include "base/zunderby/testinit.h"

#include <mutex>

#include "base/flag/flag.h"
#include "base/zunderby/zunderby.h"

namespace zb::zunderby::testinit {

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    Init();
    (void)flag::Set("syslog_on_start", "false");
    internal::RunStartup();
  });
}

}  // namespace zb::zunderby::testinit
