/*
 * Init brings up the platform layer beneath the cache template, through ZB_INIT_ONCE.
 */
#include "base/lru/lru.h"

#include "platform/init.h"

namespace zb::lru {

void Init() {
  ZB_INIT_ONCE({ zb::platform::Init(); });
}

}  // namespace zb::lru
