// The gRPC server side of zunderby.logging.v2.MetricsServiceV2, the log-based
// metrics service: the server interface, the hook whose handlers fill its
// description, a handler-map server whose methods are supplied at run time, and
// registration under another full service name.
//
//   auto srv = std::make_shared<loggingpb::UnimplementedMetricsServiceV2Server>();
//   srv->SetMethodHandler("ListLogMetrics", loggingpb::ListLogMetricsFunc(
//       [](platform::ContextPtr ctx, const logv2::ListLogMetricsRequest& in) { ... }));
//   loggingpb::RegisterMetricsServiceV2ServerWithServiceRenamed(server, srv, "ops.admin.v1.Svc");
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
#include "zunderby/logging/v2/logging_metrics.pb.h"

namespace zb::loggingpb {

namespace logv2 = ::zunderby::logging::v2;

// The full service name and the registered path of its schema file.
inline constexpr const char* kMetricsServiceV2Name = "zunderby.logging.v2.MetricsServiceV2";
inline constexpr const char* kMetricsServiceV2ProtoPath =
    "zunderby/logging/v2/logging_metrics.proto";

// The methods in schema order: X(name, request, response).
#define ZB_GRPC_METRICS_SERVICE_V2_METHODS(X)                                    \
  X(ListLogMetrics, logv2::ListLogMetricsRequest, logv2::ListLogMetricsResponse) \
  X(GetLogMetric, logv2::GetLogMetricRequest, logv2::LogMetric)                  \
  X(CreateLogMetric, logv2::CreateLogMetricRequest, logv2::LogMetric)            \
  X(UpdateLogMetric, logv2::UpdateLogMetricRequest, logv2::LogMetric)            \
  X(DeleteLogMetric, logv2::DeleteLogMetricRequest, google::protobuf::Empty)

// The server interface, the hook, the handler-map server and the
// registrations, made from the list.
#define ZB_ADMIN_GRPC_SERVICE MetricsServiceV2
#define ZB_ADMIN_GRPC_METHODS ZB_GRPC_METRICS_SERVICE_V2_METHODS
#include "api/zunderby/logging/v2/loggingpb/admin_grpc_decl.inc"

}  // namespace zb::loggingpb
