// The roles a server accepts as Gatlow proxies.
#pragma once

#include <string>
#include <vector>

#include "base/flag/flag.h"

namespace zb::gatlowutil {

extern flag::Locked<std::vector<std::string>>* gatlow_roles;

void Init();

}  // namespace zb::gatlowutil
