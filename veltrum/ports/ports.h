// Named ports of the drassel export system: a map from a service's name to
// its port number, made empty at start-up. Nothing in this system fills it.
#pragma once

#include <cstdint>
#include <string>

#include "absl/container/flat_hash_map.h"

namespace zb::ports {

using PortMap = absl::flat_hash_map<std::string, uint16_t>;

// The process's map; empty.
const PortMap& Ports();

void Init();

}  // namespace zb::ports
