// The internal-RPC binding of zunderby.longrunning.Operations: its server
// interfaces (the internal shape, which the handlers call, and the
// gRPC-shaped one declared beside it), one handler per method and the
// service's static descriptor, registered at start-up under "Operations"
// and "zunderby.longrunning.Operations".
//
//   class Ops : public longrunningrpc::OperationsServer {
//     platform::Error GetOperation(const platform::ContextPtr& ctx,
//                                  const lr::GetOperationRequest& req, lr::Operation* out)
//                                  override;
//     ...
//   };
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/result.h"
#include "rpc/rpc/types.h"
#include "rpc/rpcbind/rpcbind.h"
#include "zunderby/longrunning/operations.pb.h"

namespace zb::longrunningrpc {

namespace lr = ::zunderby::longrunning;

// The service's methods in schema order: name, request, response, security
// level, request format, response format.
#define ZB_OPERATIONS_METHODS(X)                                                        \
  X(ListOperations, lr::ListOperationsRequest, lr::ListOperationsResponse, "", "", "")  \
  X(GetOperation, lr::GetOperationRequest, lr::Operation, "", "", "")                   \
  X(DeleteOperation, lr::DeleteOperationRequest, ::google::protobuf::Empty, "", "", "") \
  X(CancelOperation, lr::CancelOperationRequest, ::google::protobuf::Empty, "", "", "") \
  X(WaitOperation, lr::WaitOperationRequest, lr::Operation, "", "", "")

// The server interfaces, the handlers and the descriptor, made from the list.
#define ZB_RPCBIND_SERVICE Operations
#define ZB_RPCBIND_METHODS ZB_OPERATIONS_METHODS
#define ZB_RPCBIND_DESC OperationsServiceDesc
#include "rpc/rpcbind/servicedecl.inc"

// Registers the descriptor under its two names.
void Init();

}  // namespace zb::longrunningrpc
