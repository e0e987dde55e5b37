#include "api/zunderby/logging/v2/loggingrpc/analytics_rpc.h"

namespace zb::loggingrpc {

rpc::ServiceDesc& AnalyticsServiceDesc() {
  static rpc::ServiceDesc* d = [] {
    auto* d = new rpc::ServiceDesc;
    d->Filename = "zunderby/logging/v2/logging_analytics.proto";
    d->ServiceName = "AnalyticsService";
    d->HandlerType = rpc::HandlerTypeOf<AnalyticsServiceServer>();
    d->GRPCHandlerType = rpc::HandlerTypeOf<GRPCAnalyticsServiceServer>();
    d->FullName = "zunderby.logging.v2.AnalyticsService";
    d->FailureDetectionDelay = 0;
    d->OptionalFields = 1;  // the failure-detection delay is given
#define ZB_X(M, Q, R, SEC, REQF, RESPF)                                                          \
  d->Methods.push_back(rpcbind::MethodOf(#M, "zunderby.logging.v2", &Q::default_instance(),      \
                                         &R::default_instance(), AnalyticsService_##M##_Handler, \
                                         SEC, REQF, RESPF));
    ZB_ANALYTICS_SERVICE_METHODS(ZB_X)
#undef ZB_X
    return d;
  }();
  return *d;
}

}  // namespace zb::loggingrpc
