// The internal-RPC binding of zunderby.logging.v2.LoggingServiceV2: its server interfaces
// (the internal shape, which the handlers call, and the gRPC-shaped one
// declared beside it), the stream interfaces its stream operations see, one
// handler per unary method and per stream, and the static descriptor of the
// service.
//
// A stream handler does not hold the server to one interface: it looks the
// stream's operation up by name in the server's operation table (see
// rpcbind::OperationTable) and accepts it when its parameters take the
// request and the stream wrapper. The wrapper offers the internal stream
// interface, the gRPC-shaped one and the gRPC binding's
// (loggingpb::LoggingServiceV2_<S>Server), so an operation written against
// any of them is served alike, and so is a plain function
// (rpcbind::Function).
#pragma once

#include <any>
#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/result.h"
#include "rpc/rpc/stream.h"
#include "rpc/rpc/types.h"
#include "rpc/rpcbind/rpcbind.h"
#include "zunderby/logging/v2/logging.pb.h"

namespace zb::loggingrpc {

namespace logv2 = ::zunderby::logging::v2;

// The unary methods in schema order: name, request, response, security
// level, request format, response format.
#define ZB_LOGGING_SERVICE_V2_METHODS(X)                                                           \
  X(DeleteLog, logv2::DeleteLogRequest, ::google::protobuf::Empty, "PRIVACY_AND_INTEGRITY", "",    \
    "")                                                                                            \
  X(WriteLogEntries, logv2::WriteLogEntriesRequest, logv2::WriteLogEntriesResponse,                \
    "PRIVACY_AND_INTEGRITY", "", "")                                                               \
  X(ListLogEntries, logv2::ListLogEntriesRequest, logv2::ListLogEntriesResponse,                   \
    "PRIVACY_AND_INTEGRITY", "", "")                                                               \
  X(ListLogViews, logv2::ListLogViewsRequest, logv2::ListLogViewsResponse, "", "", "")             \
  X(ListMonitoredResourceDescriptors, logv2::ListMonitoredResourceDescriptorsRequest,              \
    logv2::ListMonitoredResourceDescriptorsResponse, "", "", "")                                   \
  X(ListLogs, logv2::ListLogsRequest, logv2::ListLogsResponse, "PRIVACY_AND_INTEGRITY", "", "")    \
  X(ListResourceKeys, logv2::ListResourceKeysRequest, logv2::ListResourceKeysResponse, "", "", "") \
  X(ListResourceValues, logv2::ListResourceValuesRequest, logv2::ListResourceValuesResponse, "",   \
    "", "")

// The streams in schema order: name, kind (S: one request, a stream of
// responses; B: both sides stream), request, response.
#define ZB_LOGGING_SERVICE_V2_STREAMS(X)                                                  \
  X(ReadLogEntries, S, logv2::ReadLogEntriesRequest, logv2::ReadLogEntriesResponse)       \
  X(ReadLogEntriesLegacy, S, logv2::ReadLogEntriesRequest, logv2::ReadLogEntriesResponse) \
  X(StreamingListLogEntries, B, logv2::StreamingListLogEntriesRequest,                    \
    logv2::StreamingListLogEntriesResponse)                                               \
  X(AggregateLogs, S, logv2::AggregateLogsRequest, logv2::AggregateLogsResponse)          \
  X(TailLogEntries, B, logv2::TailLogEntriesRequest, logv2::TailLogEntriesResponse)

// The stream interfaces, the server interfaces, the handlers and the
// descriptor, made from the lists.
#define ZB_RPCBIND_SERVICE LoggingServiceV2
#define ZB_RPCBIND_METHODS ZB_LOGGING_SERVICE_V2_METHODS
#define ZB_RPCBIND_STREAMS ZB_LOGGING_SERVICE_V2_STREAMS
#define ZB_RPCBIND_DESC LoggingServiceV2Desc
#include "rpc/rpcbind/servicedecl.inc"

}  // namespace zb::loggingrpc
