// The default hooks, visible to this package's tests.
#pragma once

#include <mutex>

#include "observe/aclreg/aclreg.h"

namespace zb::aclreg::internal {

// Allows everything; the first check of either method warns that no real
// label ACL is installed.
class nullLabelACL : public LabelACLInterface {
 public:
  platform::Error CheckAccess(const std::string& user, const std::string& label) override;
  platform::Error CheckAccessHTTP(const platform::HttpRequest& r,
                                  const std::string& label) override;

 private:
  void WarnOnce();
  std::once_flag once_;
};

class nullOutboundACL : public OutboundACLInterface {
 public:
  bool IsAllowed(const OutboundInfo&) override { return true; }
};

// The fixed /rateaclz page.
void defaultRateACLPage(platform::HttpResponseWriter& w, const platform::HttpRequest& r);

}  // namespace zb::aclreg::internal
