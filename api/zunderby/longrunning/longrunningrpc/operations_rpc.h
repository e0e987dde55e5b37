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

// The internal shape: each operation fills the response it is given.
class OperationsServer : public virtual rpcbind::Server {
 public:
  // The names of its operations, which the text of a server that lacks
  // this interface draws on.
  static std::vector<std::string_view> OperationNames() {
    return {
#define ZB_X(M, ...) #M,
        ZB_OPERATIONS_METHODS(ZB_X)
#undef ZB_X
    };
  }
#define ZB_X(M, Q, R, ...) \
  virtual platform::Error M(const platform::ContextPtr& ctx, const Q& req, R* resp) = 0;
  ZB_OPERATIONS_METHODS(ZB_X)
#undef ZB_X
};

// The gRPC shape: each operation returns its response.
class GRPCOperationsServer {
 public:
  virtual ~GRPCOperationsServer() = default;
#define ZB_X(M, Q, R, ...) \
  virtual platform::Result<std::unique_ptr<R>> M(const platform::ContextPtr& ctx, const Q& req) = 0;
  ZB_OPERATIONS_METHODS(ZB_X)
#undef ZB_X
};

// Operations_<Method>_Handler, one per method.
#define ZB_X(M, Q, R, ...)                         \
  inline constexpr auto Operations_##M##_Handler = \
      &rpcbind::Unary<OperationsServer, Q, R, &OperationsServer::M>;
ZB_OPERATIONS_METHODS(ZB_X)
#undef ZB_X

// The descriptor, made on first use and never destroyed.
rpc::ServiceDesc& OperationsServiceDesc();

// Registers the descriptor under its two names.
void Init();

}  // namespace zb::longrunningrpc
