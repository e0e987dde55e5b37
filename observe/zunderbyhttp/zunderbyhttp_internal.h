// The label wrapper and the monitor hook, for this package's tests: nothing
// in this program adds a monitor.
#pragma once

#include <functional>
#include <string>

#include "observe/zunderbyhttp/zunderbyhttp.h"

namespace zb::zunderbyhttp::internal {

// Wraps a page in a label check against the process-wide label ACL, while
// the check is switched on.
struct labelACLHandler {
  std::string label;
  platform::HttpHandler h;
  void operator()(platform::HttpResponseWriter& w, const platform::HttpRequest& r) const;
};

using Monitor = std::function<void(const HandleMonitorInfo&)>;
void AddMonitorForTest(Monitor m);
void ClearMonitorsForTest();

}  // namespace zb::zunderbyhttp::internal
