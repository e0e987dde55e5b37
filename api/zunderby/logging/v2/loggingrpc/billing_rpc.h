// The internal-RPC binding of zunderby.logging.v2.BillingService: its server interfaces
// (the internal shape, which the handlers call, and the gRPC-shaped one
// declared beside it), one handler per unary method and the static
// descriptor of the service.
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
#include "zunderby/logging/v2/logging_billing.pb.h"

namespace zb::loggingrpc {

namespace logv2 = ::zunderby::logging::v2;

// The unary methods in schema order: name, request, response, security
// level, request format, response format.
#define ZB_BILLING_SERVICE_METHODS(X)                             \
  X(GetUsageByResourceType, logv2::GetUsageByResourceTypeRequest, \
    logv2::GetUsageByResourceTypeResponse, "", "", "")

// The server interfaces, the handlers and the descriptor, made from the list.
#define ZB_RPCBIND_SERVICE BillingService
#define ZB_RPCBIND_METHODS ZB_BILLING_SERVICE_METHODS
#define ZB_RPCBIND_DESC BillingServiceDesc
#include "rpc/rpcbind/servicedecl.inc"

}  // namespace zb::loggingrpc
