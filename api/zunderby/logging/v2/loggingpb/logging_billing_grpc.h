// The gRPC server side of zunderby.logging.v2.BillingService, the usage
// service: the server interface, the hook whose handlers fill its description,
// a handler-map server whose methods are supplied at run time, and registration
// under another full service name.
//
//   auto srv = std::make_shared<loggingpb::UnimplementedBillingServiceServer>();
//   srv->SetMethodHandler("GetUsageByResourceType",
//   loggingpb::GetUsageByResourceTypeFunc(
//       [](platform::ContextPtr ctx, const logv2::GetUsageByResourceTypeRequest& in) { ... }));
//   loggingpb::RegisterBillingServiceServerWithServiceRenamed(server, srv, "ops.admin.v1.Svc");
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/empty.pb.h>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/grpc/binding.h"
#include "platform/grpc/desc.h"
#include "platform/grpc/server.h"
#include "platform/result.h"
#include "zunderby/logging/v2/logging_billing.pb.h"

namespace zb::loggingpb {

namespace logv2 = ::zunderby::logging::v2;

// The full service name and the registered path of its schema file.
inline constexpr const char* kBillingServiceName = "zunderby.logging.v2.BillingService";
inline constexpr const char* kBillingServiceProtoPath = "zunderby/logging/v2/logging_billing.proto";

// The methods in schema order: X(name, request, response).
#define ZB_GRPC_BILLING_SERVICE_METHODS(X)                        \
  X(GetUsageByResourceType, logv2::GetUsageByResourceTypeRequest, \
    logv2::GetUsageByResourceTypeResponse)

// The server interface.
class BillingServiceServer : public virtual rpcstack::Service {
 public:
#define ZB_X(M, Req, Resp) \
  virtual rpcstack::Owned<Resp> M(platform::ContextPtr ctx, const Req& in) = 0;
  ZB_GRPC_BILLING_SERVICE_METHODS(ZB_X)
#undef ZB_X
};

// The handlers of one description, all bound to the service name the
// description was built for, which unary calls report to interceptors.
struct BillingServiceHandlerHook {
  std::string serviceName;

#define ZB_X(M, Req, Resp)                                                               \
  platform::Result<rpcstack::MessagePtr> BillingService_##M##_Handler(                   \
      rpcstack::Service* srv, platform::ContextPtr ctx, const rpcstack::DecodeFunc& dec, \
      const rpcstack::UnaryServerInterceptor* interceptor) const;
  ZB_GRPC_BILLING_SERVICE_METHODS(ZB_X)
#undef ZB_X
};

// A new description of the service under `serviceName`, with its own hook.
rpcstack::ServiceDesc generateBillingServiceServiceDesc(const std::string& serviceName,
                                                        std::any metadata);

// The description under the service's own name, with the schema path as
// metadata; built at start-up.
const rpcstack::ServiceDesc& BillingServiceServiceDesc();

// The function types SetMethodHandler takes, one per method.
#define ZB_X(M, Req, Resp) \
  using M##Func = std::function<rpcstack::Owned<Resp>(platform::ContextPtr, const Req&)>;
ZB_GRPC_BILLING_SERVICE_METHODS(ZB_X)
#undef ZB_X

// The handler-map server: each method calls the function set for it, or
// answers code 12 with "method \"<name>\" not implemented".
class UnimplementedBillingServiceServer final : public BillingServiceServer,
                                                public rpcstack::UnimplementedService {
 public:
  UnimplementedBillingServiceServer();

  // Stores `fn`, which must hold exactly the method's function type above,
  // for `method` (a method name, exact case). Errors, nothing stored:
  //   "Unknown method name for service \"BillingService\": \"<name>\""
  //   "Invalid handler type for method \"<name>\": <given type>, want <wanted type>"
  platform::Error SetMethodHandler(std::string_view method, std::any fn) override;

#define ZB_X(M, Req, Resp) \
  rpcstack::Owned<Resp> M(platform::ContextPtr ctx, const Req& in) override;
  ZB_GRPC_BILLING_SERVICE_METHODS(ZB_X)
#undef ZB_X

 private:
  rpcstack::HandlerTable handlers;
};

// A new, empty handler-map server.
std::shared_ptr<rpcstack::UnimplementedService> NewUnimplementedBillingServiceServer();

// Registers a handler-map server of this service (anything else stops the
// process) under `name`.
void registerUnimplementedBillingServiceServer(rpcstack::ServiceRegistrar& s,
                                               std::shared_ptr<rpcstack::UnimplementedService> srv,
                                               std::string_view name);

// Registers `srv` under the full service name `name`, with a description
// whose metadata is the gzip form of a schema file that declares the service
// under that name ("rename-<name>-zunderby.logging.v2.BillingService").
void RegisterBillingServiceServerWithServiceRenamed(rpcstack::ServiceRegistrar& s,
                                                    std::shared_ptr<BillingServiceServer> srv,
                                                    std::string_view name);

// Builds the default description and hands the handler-map server to the
// RPC stack's table of unimplemented services.
void InitBillingService();

}  // namespace zb::loggingpb
