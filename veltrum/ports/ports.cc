/*
 * Creates one process-wide port map; Ports runs Init before dereferencing the initially null
 * pointer.
 */
#include "veltrum/ports/ports.h"

#include "platform/init.h"

namespace zb::ports {

namespace {
const PortMap* ports_map = nullptr;
}  // namespace

const PortMap& Ports() {
  Init();
  return *ports_map;
}

void Init() {
  ZB_INIT_ONCE({ ports_map = new PortMap(); });
}

}  // namespace zb::ports
