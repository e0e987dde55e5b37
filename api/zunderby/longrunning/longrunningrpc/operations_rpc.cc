#include "api/zunderby/longrunning/longrunningrpc/operations_rpc.h"

#include "platform/init.h"
#include "rpc/rpc/rpc.h"

namespace zb::longrunningrpc {

rpc::ServiceDesc& OperationsServiceDesc() {
  static rpc::ServiceDesc* d = [] {
    auto* d = new rpc::ServiceDesc;
    d->Filename = "zunderby/longrunning/operations.proto";
    d->ServiceName = "Operations";
    d->HandlerType = rpc::HandlerTypeOf<OperationsServer>();
    d->GRPCHandlerType = rpc::HandlerTypeOf<GRPCOperationsServer>();
    d->FullName = "zunderby.longrunning.Operations";
    d->FailureDetectionDelay = 0;
    d->OptionalFields = 1;
#define ZB_X(M, Q, R, SEC, REQF, RESPF)                                                         \
  d->Methods.push_back(rpcbind::MethodOf(#M, "zunderby.longrunning", &Q::default_instance(),    \
                                         &R::default_instance(), Operations_##M##_Handler, SEC, \
                                         REQF, RESPF));
    ZB_OPERATIONS_METHODS(ZB_X)
#undef ZB_X
    return d;
  }();
  return *d;
}

void Init() {
  ZB_INIT_ONCE({
    rpc::Init();
    rpc::ServiceDesc& d = OperationsServiceDesc();
    rpc::RegisterServiceDesc(d.ServiceName, &d);
    rpc::RegisterServiceDesc(d.FullName, &d);
  });
}

}  // namespace zb::longrunningrpc
