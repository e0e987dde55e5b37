#include "api/zunderby/logging/v2/loggingrpc/config_rpc.h"

namespace zb::loggingrpc {

rpc::ServiceDesc& ConfigServiceV2Desc() {
  static rpc::ServiceDesc* d = [] {
    auto* d = new rpc::ServiceDesc;
    d->Filename = "zunderby/logging/v2/logging_config.proto";
    d->ServiceName = "ConfigServiceV2";
    d->HandlerType = rpc::HandlerTypeOf<ConfigServiceV2Server>();
    d->GRPCHandlerType = rpc::HandlerTypeOf<GRPCConfigServiceV2Server>();
    d->FullName = "zunderby.logging.v2.ConfigServiceV2";
    d->FailureDetectionDelay = 0;
    d->OptionalFields = 1;  // the failure-detection delay is given
#define ZB_X(M, Q, R, SEC, REQF, RESPF)                                                         \
  d->Methods.push_back(rpcbind::MethodOf(#M, "zunderby.logging.v2", &Q::default_instance(),     \
                                         &R::default_instance(), ConfigServiceV2_##M##_Handler, \
                                         SEC, REQF, RESPF));
    ZB_CONFIG_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
    return d;
  }();
  return *d;
}

}  // namespace zb::loggingrpc
