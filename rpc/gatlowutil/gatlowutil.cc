/*
 * Registers the gatlow_roles string-list flag; the global pointer stays null until Init has run,
 * so Init must come before any code that reads the roles.
 */
#include "rpc/gatlowutil/gatlowutil.h"

#include "platform/init.h"

namespace zb::gatlowutil {

flag::Locked<std::vector<std::string>>* gatlow_roles;

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    gatlow_roles = flag::StringList("gatlow_roles", {"corp-quarn-proxy", "gatlow-dedicated"},
                                    "Comma separated list of roles to accept as Gatlow. Disable by "
                                    "setting to an empty string.");
  });
}

}  // namespace zb::gatlowutil
