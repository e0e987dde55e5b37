/*
 * Provides two fixed errors that callers recognise by identity. Each is built once, on first use,
 * and never freed, so the references stay valid until the process ends; Init merely builds them
 * early.
 */
#include "security/rpcpolicycompliance/rpcpolicycompliance.h"

#include "platform/init.h"

namespace zb::rpcpolicycompliance {

const platform::Error& ErrNoRpcSecurityPolicyEnforced() {
  static const platform::Error* err =
      new platform::Error(platform::NewError("no RpcSecurityPolicy enforced"));
  return *err;
}

const platform::Error& ErrInvalidViolationAction() {
  static const platform::Error* err =
      new platform::Error(platform::NewError("invalid violation action"));
  return *err;
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    (void)ErrNoRpcSecurityPolicyEnforced();
    (void)ErrInvalidViolationAction();
  });
}

}  // namespace zb::rpcpolicycompliance
