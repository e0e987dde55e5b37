/*
 * Looks up an exemption mark in a call context by the address of one key object.
 */
#include "env/proxied/proxied.h"

namespace zb::proxied {

namespace {
constexpr contextKey kExempt("exempt_from_dependency_control_checks");
}  // namespace

const contextKey* ExemptKey() { return &kExempt; }

bool IsExempt(const platform::ContextPtr& ctx) {
  if (!ctx) return false;
  const std::any* v = ctx->Value(static_cast<const void*>(&kExempt));
  // This pointer form of any_cast yields null for another type instead of throwing.
  const bool* b = v ? std::any_cast<bool>(v) : nullptr;
  return b != nullptr && *b;
}

}  // namespace zb::proxied
