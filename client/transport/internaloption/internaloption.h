// The client runtime's internal options: an API's defaults, set by its
// generated client before the caller's options.
#pragma once

#include <string>
#include <vector>

#include "client/transport/option/option.h"

namespace zb::transport::internaloption {

// Sets DefaultEndpoint.
transport::option::ClientOptionPtr WithDefaultEndpoint(std::string url);
// Sets DefaultMTLSEndpoint.
transport::option::ClientOptionPtr WithDefaultMTLSEndpoint(std::string url);
// Sets DefaultAudience.
transport::option::ClientOptionPtr WithDefaultAudience(std::string audience);
// Sets DefaultScopes to a copy of `scopes`.
transport::option::ClientOptionPtr WithDefaultScopes(std::vector<std::string> scopes);
// Sets EnableJwtWithScope.
transport::option::ClientOptionPtr EnableJwtWithScope(bool enable = true);

void Init();

}  // namespace zb::transport::internaloption
