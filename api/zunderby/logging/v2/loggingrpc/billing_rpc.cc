#include "api/zunderby/logging/v2/loggingrpc/billing_rpc.h"

namespace zb::loggingrpc {

rpc::ServiceDesc& BillingServiceDesc() {
  static rpc::ServiceDesc* d = [] {
    auto* d = new rpc::ServiceDesc;
    d->Filename = "zunderby/logging/v2/logging_billing.proto";
    d->ServiceName = "BillingService";
    d->HandlerType = rpc::HandlerTypeOf<BillingServiceServer>();
    d->GRPCHandlerType = rpc::HandlerTypeOf<GRPCBillingServiceServer>();
    d->FullName = "zunderby.logging.v2.BillingService";
    d->FailureDetectionDelay = 0;
    d->OptionalFields = 1;  // the failure-detection delay is given
#define ZB_X(M, Q, R, SEC, REQF, RESPF)                                                        \
  d->Methods.push_back(rpcbind::MethodOf(#M, "zunderby.logging.v2", &Q::default_instance(),    \
                                         &R::default_instance(), BillingService_##M##_Handler, \
                                         SEC, REQF, RESPF));
    ZB_BILLING_SERVICE_METHODS(ZB_X)
#undef ZB_X
    return d;
  }();
  return *d;
}

}  // namespace zb::loggingrpc
