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

// The internal stream interface of each stream: the core stream's own
// operations, plus the stream's typed ones. The core stream is a virtual
// base so that one object may offer several of these interfaces and still
// be one rpc::Stream.
#define ZB_X_S(S, Q, R)                                             \
  class LoggingServiceV2_##S##Server : public virtual rpc::Stream { \
   public:                                                          \
    virtual platform::ContextPtr Context() = 0;                     \
    virtual platform::Error Send(const R& m) = 0;                   \
    virtual platform::Error NonBlockingSend(const R& m) = 0;        \
  };                                                                \
  class GRPCLoggingServiceV2_##S##Server {                          \
   public:                                                          \
    virtual ~GRPCLoggingServiceV2_##S##Server() = default;          \
    virtual platform::ContextPtr Context() = 0;                     \
    virtual platform::Error Send(const R& m) = 0;                   \
  };
#define ZB_X_B(S, Q, R)                                             \
  class LoggingServiceV2_##S##Server : public virtual rpc::Stream { \
   public:                                                          \
    virtual platform::ContextPtr Context() = 0;                     \
    virtual platform::Error Send(const R& m) = 0;                   \
    virtual platform::Error NonBlockingSend(const R& m) = 0;        \
    virtual platform::Result<std::unique_ptr<Q>> Recv() = 0;        \
  };                                                                \
  class GRPCLoggingServiceV2_##S##Server {                          \
   public:                                                          \
    virtual ~GRPCLoggingServiceV2_##S##Server() = default;          \
    virtual platform::ContextPtr Context() = 0;                     \
    virtual platform::Error Send(const R& m) = 0;                   \
    virtual platform::Result<std::unique_ptr<Q>> Recv() = 0;        \
  };
#define ZB_X(S, K, Q, R) ZB_X_##K(S, Q, R)
ZB_LOGGING_SERVICE_V2_STREAMS(ZB_X)
#undef ZB_X
#undef ZB_X_S
#undef ZB_X_B

// The internal shape: each unary operation fills the response it is given.
// Its stream operations are also offered by name, for the stream handlers.
class LoggingServiceV2Server : public virtual rpcbind::Server {
 public:
  // The names of its operations, which the text of a server that lacks
  // this interface draws on.
  static std::vector<std::string_view> OperationNames() {
    return {
#define ZB_X(M, ...) #M,
        ZB_LOGGING_SERVICE_V2_METHODS(ZB_X) ZB_LOGGING_SERVICE_V2_STREAMS(ZB_X)
#undef ZB_X
    };
  }
#define ZB_X(M, Q, R, ...) \
  virtual platform::Error M(const platform::ContextPtr& ctx, const Q& req, R* resp) = 0;
  ZB_LOGGING_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
#define ZB_X_S(S, Q) \
  virtual platform::Error S(const Q& req, LoggingServiceV2_##S##Server& stream) = 0;
#define ZB_X_B(S, Q) virtual platform::Error S(LoggingServiceV2_##S##Server& stream) = 0;
#define ZB_X(S, K, Q, R) ZB_X_##K(S, Q)
  ZB_LOGGING_SERVICE_V2_STREAMS(ZB_X)
#undef ZB_X
#undef ZB_X_S
#undef ZB_X_B

  const rpcbind::OperationTable* Operations() const override;
};

// The gRPC shape: each unary operation returns its response.
class GRPCLoggingServiceV2Server {
 public:
  virtual ~GRPCLoggingServiceV2Server() = default;
#define ZB_X(M, Q, R, ...) \
  virtual platform::Result<std::unique_ptr<R>> M(const platform::ContextPtr& ctx, const Q& req) = 0;
  ZB_LOGGING_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X
#define ZB_X_S(S, Q) \
  virtual platform::Error S(const Q& req, GRPCLoggingServiceV2_##S##Server& stream) = 0;
#define ZB_X_B(S, Q) virtual platform::Error S(GRPCLoggingServiceV2_##S##Server& stream) = 0;
#define ZB_X(S, K, Q, R) ZB_X_##K(S, Q)
  ZB_LOGGING_SERVICE_V2_STREAMS(ZB_X)
#undef ZB_X
#undef ZB_X_S
#undef ZB_X_B
};

// LoggingServiceV2_<Method>_Handler, one per unary method.
#define ZB_X(M, Q, R, ...)                               \
  inline constexpr auto LoggingServiceV2_##M##_Handler = \
      &rpcbind::Unary<LoggingServiceV2Server, Q, R, &LoggingServiceV2Server::M>;
ZB_LOGGING_SERVICE_V2_METHODS(ZB_X)
#undef ZB_X

// LoggingServiceV2_<Stream>_Handler, one per stream. A stream that takes one
// request receives it first and returns the receive error, if any, before
// the server is looked at; then the operation named as the stream is looked
// up and called with (request,) wrapper. A server without that operation, or
// with one of another shape, ends the process.
#define ZB_X(S, ...)                                                              \
  platform::Error LoggingServiceV2_##S##_Handler(const platform::ContextPtr& ctx, \
                                                 const std::any& srv, rpc::Stream* stream);
ZB_LOGGING_SERVICE_V2_STREAMS(ZB_X)
#undef ZB_X

// The descriptor, made on first use and never destroyed.
rpc::ServiceDesc& LoggingServiceV2Desc();

}  // namespace zb::loggingrpc
