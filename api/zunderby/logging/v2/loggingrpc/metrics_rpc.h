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

// The server interfaces, the handlers and the descriptor, made from the list.
#define ZB_RPCBIND_SERVICE MetricsServiceV2
#define ZB_RPCBIND_METHODS ZB_METRICS_SERVICE_V2_METHODS
#define ZB_RPCBIND_DESC MetricsServiceV2Desc
#include "rpc/rpcbind/servicedecl.inc"

}  // namespace zb::loggingrpc
