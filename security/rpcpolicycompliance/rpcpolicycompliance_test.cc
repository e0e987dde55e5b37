#include "security/rpcpolicycompliance/rpcpolicycompliance.h"

#include <gtest/gtest.h>

namespace zb::rpcpolicycompliance {
namespace {

TEST(RpcPolicyCompliance, SentinelsCompareByIdentity) {
  EXPECT_EQ(ErrNoRpcSecurityPolicyEnforced().message(), "no RpcSecurityPolicy enforced");
  EXPECT_EQ(ErrInvalidViolationAction().message(), "invalid violation action");
  EXPECT_TRUE(ErrNoRpcSecurityPolicyEnforced().Is(ErrNoRpcSecurityPolicyEnforced()));
  EXPECT_FALSE(ErrNoRpcSecurityPolicyEnforced().Is(ErrInvalidViolationAction()));
  // The same text is not the same error; a wrapping error still is.
  EXPECT_FALSE(
      platform::NewError("no RpcSecurityPolicy enforced").Is(ErrNoRpcSecurityPolicyEnforced()));
  EXPECT_TRUE(
      platform::WrapError("apply", ErrInvalidViolationAction()).Is(ErrInvalidViolationAction()));
}

}  // namespace
}  // namespace zb::rpcpolicycompliance
