// The steps behind NewClient and the client's calls, for this package and
// its tests only: default options and call options, the deadline switch, the
// runtime version token and outgoing metadata.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/logging/logging.h"

namespace zb::logging {

// The seven default client options.
std::vector<transport::option::ClientOptionPtr> defaultGRPCClientOptions();
// A fresh table: one retry option per method (codes 4, 13, 14; 100 ms
// initial pause, 60 s cap, multiplier 1.3).
std::shared_ptr<CallOptions> defaultCallOptions();

// Whether default deadlines are switched off: false when the switch is
// unset, else its value read as a boolean (an error for any other text).
platform::Result<bool> checkDisableDeadlines();

// The version token of a language-runtime version text: "devel +abc def"
// gives "abc", "<key>1.20" gives "1.20.0", "<key>1.19.3" stays "1.19.3",
// "<key>1." gives "1.0", "<key>1.20-x" gives "1.20.0--x"; anything else
// "UNKNOWN" (<key> is the language key).
std::string languageVersion(std::string_view version_text);

// `ctx` with its outgoing metadata followed by every map's values, key by
// key; nothing is replaced or removed.
platform::ContextPtr insertMetadata(platform::ContextPtr ctx,
                                    const std::vector<rpcstack::Metadata>& mds);

}  // namespace zb::logging
