// Hooks of the registry that only its tests use: nothing in this program
// adds a monitor or turns the label check on.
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
void SetLabelACLCheckForTest(bool on);

}  // namespace zb::zunderbyhttp::internal
