/*
 * Defines the Operations binding through the macros servicedef.inc reads, then puts its descriptor
 * in the RPC registry.
 */
#include "api/zunderby/longrunning/longrunningrpc/operations_rpc.h"

#include "platform/init.h"
#include "rpc/rpc/rpc.h"

namespace zb::longrunningrpc {

#define ZB_RPCBIND_SERVICE Operations
#define ZB_RPCBIND_METHODS ZB_OPERATIONS_METHODS
#define ZB_RPCBIND_DESC OperationsServiceDesc
#define ZB_RPCBIND_PACKAGE "zunderby.longrunning"
#define ZB_RPCBIND_FILE "zunderby/longrunning/operations.proto"
#include "rpc/rpcbind/servicedef.inc"

// Both names map to one descriptor object, so a lookup by either yields the same methods.
void Init() {
  ZB_INIT_ONCE({
    rpc::Init();
    rpc::ServiceDesc& d = OperationsServiceDesc();
    rpc::RegisterServiceDesc(d.ServiceName, &d);
    rpc::RegisterServiceDesc(d.FullName, &d);
  });
}

}  // namespace zb::longrunningrpc
