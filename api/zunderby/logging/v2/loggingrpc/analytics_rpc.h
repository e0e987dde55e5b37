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

// The internal shape: each unary operation fills the response it is given.
class AnalyticsServiceServer : public virtual rpcbind::Server {
 public:
  // The names of its operations, which the text of a server that lacks
  // this interface draws on.
  static std::vector<std::string_view> OperationNames() {
    return {
#define ZB_X(M, ...) #M,
        ZB_ANALYTICS_SERVICE_METHODS(ZB_X)
#undef ZB_X
    };
  }
#define ZB_X(M, Q, R, ...) \
  virtual platform::Error M(const platform::ContextPtr& ctx, const Q& req, R* resp) = 0;
  ZB_ANALYTICS_SERVICE_METHODS(ZB_X)
#undef ZB_X
};

// The gRPC shape: each unary operation returns its response.
class GRPCAnalyticsServiceServer {
 public:
  virtual ~GRPCAnalyticsServiceServer() = default;
#define ZB_X(M, Q, R, ...) \
  virtual platform::Result<std::unique_ptr<R>> M(const platform::ContextPtr& ctx, const Q& req) = 0;
  ZB_ANALYTICS_SERVICE_METHODS(ZB_X)
#undef ZB_X
};

// AnalyticsService_<Method>_Handler, one per unary method.
#define ZB_X(M, Q, R, ...)                               \
  inline constexpr auto AnalyticsService_##M##_Handler = \
      &rpcbind::Unary<AnalyticsServiceServer, Q, R, &AnalyticsServiceServer::M>;
ZB_ANALYTICS_SERVICE_METHODS(ZB_X)
#undef ZB_X

// The descriptor, made on first use and never destroyed.
rpc::ServiceDesc& AnalyticsServiceDesc();

}  // namespace zb::loggingrpc
