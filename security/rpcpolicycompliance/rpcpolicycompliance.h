// The vocabulary of RPC security-policy enforcement: the constraint
// interface that an enforcer's ApplyConstraint takes, and the errors by which
// callers recognise two policy states. No enforcer is part of this program.
#pragma once

#include "platform/error.h"

namespace zb::rpcpolicycompliance {

// Told of each update of the security policy.
class Constraint {
 public:
  virtual ~Constraint() = default;
  virtual platform::Error HandlePolicyUpdate(platform::Error err) = 0;
};

// "no RpcSecurityPolicy enforced"; compare with Is (identity).
const platform::Error& ErrNoRpcSecurityPolicyEnforced();
// "invalid violation action"; compare with Is (identity).
const platform::Error& ErrInvalidViolationAction();

void Init();

}  // namespace zb::rpcpolicycompliance
