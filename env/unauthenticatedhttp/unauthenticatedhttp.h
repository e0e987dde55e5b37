// The settings of the policy for HTTP requests that arrive without
// authentication: which path prefixes are allowed, which are health checks,
// and when the policy is enforced; whether the process runs as a cluster
// task; and the operator's private-access address range. The check that
// would read them lives elsewhere.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"
#include "env/ipaddress/ipaddress.h"
#include "platform/result.h"

namespace zb::unauthenticatedhttp {

// The flags, declared by Init in this order.
inline constexpr std::string_view kAllowlistFlag = "unauthenticated_http_allowlist";
inline constexpr std::string_view kHealthcheckPrefixesFlag =
    "unauthenticated_http_healthcheck_prefixes";
inline constexpr std::string_view kEnforceAllowlistFlag = "unauthenticated_http_enforce_allowlist";
inline constexpr std::string_view kAlwaysBlockLocalFlag =
    "unauthenticated_http_always_block_local_connections";
inline constexpr std::string_view kAlwaysVerifyFlag = "unauthenticated_http_always_verify";

struct Flags {
  flag::Locked<std::vector<std::string>>* allowlist = nullptr;
  flag::Locked<std::vector<std::string>>* healthcheck_prefixes = nullptr;
  std::atomic<bool>* enforce_allowlist = nullptr;
  std::atomic<bool>* always_block_local_connections = nullptr;
  std::atomic<bool>* always_verify = nullptr;
};
// The declared flags; all null before Init.
const Flags& GetFlags();

// An IP network: the base address and its mask, of the same length.
struct IPNet {
  ipaddress::IP ip;
  ipaddress::IP mask;
  bool Contains(const ipaddress::IP& addr) const;
};

// The private-access range in address/prefix notation.
inline constexpr std::string_view kPrivCERange = "fd7b:4a1c:9e00:70c3::/64";

// Whether HIVANE_TASK_HANDLE was set and not empty at start-up.
bool OnCluster();
// gPRIVCERange, parsed at start-up.
const IPNet& PrivCERange();

void Init();

namespace internal {
// Parses "address/prefix" with the address-region table's parser.
platform::Result<IPNet> ParseCIDR(std::string_view text);
// Parses `text` into the range; a failure ends the process with
// "gPRIVCERange could not be initialized: <error>".
IPNet MustParseRange(std::string_view text);
}  // namespace internal

}  // namespace zb::unauthenticatedhttp
