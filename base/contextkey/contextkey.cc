/*
 * Start-up just runs the platform's; keys need no registration.
 */
#include "base/contextkey/contextkey.h"

#include "platform/init.h"

namespace zb::contextkey {

void Init() {
  ZB_INIT_ONCE({ zb::platform::Init(); });
}

}  // namespace zb::contextkey
