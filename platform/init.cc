#include "platform/init.h"

namespace zb::platform {

void Init() {
  ZB_INIT_ONCE({});
}

}  // namespace zb::platform
