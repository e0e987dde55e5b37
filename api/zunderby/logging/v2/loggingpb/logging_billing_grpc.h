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

// The server interface, the hook, the handler-map server and the
// registrations, made from the list.
#define ZB_ADMIN_GRPC_SERVICE BillingService
#define ZB_ADMIN_GRPC_METHODS ZB_GRPC_BILLING_SERVICE_METHODS
#include "api/zunderby/logging/v2/loggingpb/admin_grpc_decl.inc"

}  // namespace zb::loggingpb
