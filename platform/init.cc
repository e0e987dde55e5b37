/*
 * Installs the process's terminate handler once, however often Init is called.
 */
#include "platform/init.h"

#include <exception>

#include "platform/exit.h"

namespace zb::platform {

void Init() {
  ZB_INIT_ONCE({ std::set_terminate(&TerminateHandler); });
}

}  // namespace zb::platform
