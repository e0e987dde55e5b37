// Whether an outgoing call is exempt from the dependency-control checks: its
// context carries the boolean true under ExemptKey().
//
//   ctx = platform::WithValue(ctx, proxied::ExemptKey(), true);
//   if (proxied::IsExempt(ctx)) ...
#pragma once

#include "platform/context.h"

namespace zb::proxied {

// The package's own key type, so that no other package's key can collide.
struct contextKey : platform::ContextKey<bool> {
  explicit constexpr contextKey(const char* text) : platform::ContextKey<bool>{text} {}
};

// The dependency-control client key: a channel whose outbound-access key
// holds a value of this type is exempt from the outbound access check.
struct ClientKey {};

// The key "exempt_from_dependency_control_checks"; its value is a boolean.
const contextKey* ExemptKey();

// The boolean stored under the key; false when there is none or the value
// stored there is not a boolean.
bool IsExempt(const platform::ContextPtr& ctx);

}  // namespace zb::proxied
