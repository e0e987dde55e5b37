// The client runtime's internal options: an API's defaults, set by its
// generated client before the caller's options.
#pragma once

#include <string>
#include <vector>

#include "client/transport/option/option.h"

namespace zb::internaloption {

// Sets DefaultEndpoint.
option::ClientOptionPtr WithDefaultEndpoint(std::string url);
// Sets DefaultMTLSEndpoint.
option::ClientOptionPtr WithDefaultMTLSEndpoint(std::string url);
// Sets DefaultAudience.
option::ClientOptionPtr WithDefaultAudience(std::string audience);
// Sets DefaultScopes to a copy of `scopes`.
option::ClientOptionPtr WithDefaultScopes(std::vector<std::string> scopes);
// Sets EnableJwtWithScope.
option::ClientOptionPtr EnableJwtWithScope(bool enable = true);

void Init();

}  // namespace zb::internaloption
