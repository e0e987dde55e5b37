// The internal-RPC binding of zunderby.logging.v2.MetricsServiceV2: its server interfaces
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
#include "zunderby/logging/v2/logging_metrics.pb.h"

namespace zb::loggingrpc {

namespace logv2 = ::zunderby::logging::v2;

// The unary methods in schema order: name, request, response, security
// level, request format, response format.
#define ZB_METRICS_SERVICE_V2_METHODS(X)                                                     \
  X(ListLogMetrics, logv2::ListLogMetricsRequest, logv2::ListLogMetricsResponse, "", "", "") \
  X(GetLogMetric, logv2::GetLogMetricRequest, logv2::LogMetric, "", "", "")                  \
  X(CreateLogMetric, logv2::CreateLogMetricRequest, logv2::LogMetric, "", "", "")            \
  X(UpdateLogMetric, logv2::UpdateLogMetricRequest, logv2::LogMetric, "", "", "")            \
  X(DeleteLogMetric, logv2::DeleteLogMetricRequest, ::google::protobuf::Empty, "", "", "")

// The internal shape: each unary operation fills the response it is given.
class MetricsServiceV2Server : public virtual rpcbind::Server {
 public:
  // The names of its operations, which the text of a server that lacks
  // this interface draws on.
  static std::vector<std::string_view> OperationNames() {
    return {
#define ZB_X(M, ...) #M,
        ZB_METRICS_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
    };
  }
#define ZB_X(M, Q, R, ...) \
  virtual platform::Error M(const platform::ContextPtr& ctx, const Q& req, R* resp) = 0;
  ZB_METRICS_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
};

// The gRPC shape: each unary operation returns its response.
class GRPCMetricsServiceV2Server {
 public:
  virtual ~GRPCMetricsServiceV2Server() = default;
#define ZB_X(M, Q, R, ...) \
  virtual platform::Result<std::unique_ptr<R>> M(const platform::ContextPtr& ctx, const Q& req) = 0;
  ZB_METRICS_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
};

// MetricsServiceV2_<Method>_Handler, one per unary method.
#define ZB_X(M, Q, R, ...)                               \
  inline constexpr auto MetricsServiceV2_##M##_Handler = \
      &rpcbind::Unary<MetricsServiceV2Server, Q, R, &MetricsServiceV2Server::M>;
ZB_METRICS_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X

// The descriptor, made on first use and never destroyed.
rpc::ServiceDesc& MetricsServiceV2Desc();

}  // namespace zb::loggingrpc
