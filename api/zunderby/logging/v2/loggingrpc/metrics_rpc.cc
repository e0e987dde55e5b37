#include "api/zunderby/logging/v2/loggingrpc/metrics_rpc.h"

namespace zb::loggingrpc {

rpc::ServiceDesc& MetricsServiceV2Desc() {
  static rpc::ServiceDesc* d = [] {
    auto* d = new rpc::ServiceDesc;
    d->Filename = "zunderby/logging/v2/logging_metrics.proto";
    d->ServiceName = "MetricsServiceV2";
    d->HandlerType = rpc::HandlerTypeOf<MetricsServiceV2Server>();
    d->GRPCHandlerType = rpc::HandlerTypeOf<GRPCMetricsServiceV2Server>();
    d->FullName = "zunderby.logging.v2.MetricsServiceV2";
    d->FailureDetectionDelay = 0;
    d->OptionalFields = 1;  // the failure-detection delay is given
#define ZB_X(M, Q, R, SEC, REQF, RESPF)                                                          \
  d->Methods.push_back(rpcbind::MethodOf(#M, "zunderby.logging.v2", &Q::default_instance(),      \
                                         &R::default_instance(), MetricsServiceV2_##M##_Handler, \
                                         SEC, REQF, RESPF));
    ZB_METRICS_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
    return d;
  }();
  return *d;
}

}  // namespace zb::loggingrpc
