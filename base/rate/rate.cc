/*
 * Initialises the platform for this package; limiters keep their state in themselves.
 */
#include "base/rate/rate.h"

#include "platform/init.h"

namespace zb::rate {

void Init() {
  ZB_INIT_ONCE({ zb::platform::Init(); });
}

}  // namespace zb::rate
