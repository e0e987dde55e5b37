// The internal-RPC binding of zunderby.logging.v2.AnalyticsService: its server interfaces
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
#include "zunderby/logging/v2/logging_analytics.pb.h"

namespace zb::loggingrpc {

namespace logv2 = ::zunderby::logging::v2;

// The unary methods in schema order: name, request, response, security
// level, request format, response format.
#define ZB_ANALYTICS_SERVICE_METHODS(X)                                                           \
  X(QueryLogEntries, logv2::QueryLogEntriesRequest, logv2::QueryResults, "PRIVACY_AND_INTEGRITY", \
    "FENNICK_COMPRESSED", "FENNICK_COMPRESSED")                                                   \
  X(ExtractQueryResources, logv2::ExtractQueryResourcesRequest,                                   \
    logv2::ExtractQueryResourcesResponse, "PRIVACY_AND_INTEGRITY", "", "")                        \
  X(TranslateTableNames, logv2::TranslateTableNamesRequest, logv2::TranslateTableNamesResponse,   \
    "PRIVACY_AND_INTEGRITY", "", "")

// The server interfaces, the handlers and the descriptor, made from the list.
#define ZB_RPCBIND_SERVICE AnalyticsService
#define ZB_RPCBIND_METHODS ZB_ANALYTICS_SERVICE_METHODS
#define ZB_RPCBIND_DESC AnalyticsServiceDesc
#include "rpc/rpcbind/servicedecl.inc"

}  // namespace zb::loggingrpc
