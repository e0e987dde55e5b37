// The server scaffolding of zunderby.logging.v2.LoggingServiceV2 on the RPC
// stack: the server interface and its typed streams, the hook whose handlers
// fill the service description, a handler-map server whose methods are
// supplied at run time, and registration under another full service name.
//
//   auto srv = std::make_shared<loggingpb::UnimplementedLoggingServiceV2Server>();
//   srv->SetMethodHandler("TailLogEntries",
//       loggingpb::TailLogEntriesFunc([](loggingpb::LoggingServiceV2_TailLogEntriesServer& st) {
//         ...
//       }));
//   loggingpb::RegisterLoggingServiceV2ServerWithServiceRenamed(server, srv, "ops.tail.v1.Tailer");
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/zunderby/logging/v2/loggingpb/logging_client.h"
#include "platform/grpc/binding.h"
#include "platform/grpc/server.h"

namespace zb::loggingpb {

// Typed server streams: the stack's server-stream operations, passed to the
// one stack stream each holds, plus the method's Send and Recv. The stack
// stream is a virtual base, so that one object may offer several of these
// (the internal binding's wrappers offer a stream's and its twin's) and
// still be one stack stream.
class LoggingServiceV2_ReadLogEntriesServer : public virtual rpcstack::ServerStream {
 public:
  virtual platform::Error Send(const logv2::ReadLogEntriesResponse& m) = 0;
};

class LoggingServiceV2_ReadLogEntriesLegacyServer : public virtual rpcstack::ServerStream {
 public:
  virtual platform::Error Send(const logv2::ReadLogEntriesResponse& m) = 0;
};

class LoggingServiceV2_StreamingListLogEntriesServer : public virtual rpcstack::ServerStream {
 public:
  virtual platform::Error Send(const logv2::StreamingListLogEntriesResponse& m) = 0;
  virtual Typed<logv2::StreamingListLogEntriesRequest> Recv() = 0;
};

class LoggingServiceV2_AggregateLogsServer : public virtual rpcstack::ServerStream {
 public:
  virtual platform::Error Send(const logv2::AggregateLogsResponse& m) = 0;
};

class LoggingServiceV2_TailLogEntriesServer : public virtual rpcstack::ServerStream {
 public:
  virtual platform::Error Send(const logv2::TailLogEntriesResponse& m) = 0;
  virtual Typed<logv2::TailLogEntriesRequest> Recv() = 0;
};

// The server interface.
class LoggingServiceV2Server : public virtual rpcstack::Service {
 public:
  virtual Typed<google::protobuf::Empty> DeleteLog(platform::ContextPtr ctx,
                                                   const logv2::DeleteLogRequest& in) = 0;
  virtual Typed<logv2::WriteLogEntriesResponse> WriteLogEntries(
      platform::ContextPtr ctx, const logv2::WriteLogEntriesRequest& in) = 0;
  virtual Typed<logv2::ListLogEntriesResponse> ListLogEntries(
      platform::ContextPtr ctx, const logv2::ListLogEntriesRequest& in) = 0;
  virtual Typed<logv2::ListLogViewsResponse> ListLogViews(platform::ContextPtr ctx,
                                                          const logv2::ListLogViewsRequest& in) = 0;
  virtual platform::Error ReadLogEntries(const logv2::ReadLogEntriesRequest& in,
                                         LoggingServiceV2_ReadLogEntriesServer& stream) = 0;
  virtual platform::Error ReadLogEntriesLegacy(
      const logv2::ReadLogEntriesRequest& in,
      LoggingServiceV2_ReadLogEntriesLegacyServer& stream) = 0;
  virtual platform::Error StreamingListLogEntries(
      LoggingServiceV2_StreamingListLogEntriesServer& stream) = 0;
  virtual platform::Error AggregateLogs(const logv2::AggregateLogsRequest& in,
                                        LoggingServiceV2_AggregateLogsServer& stream) = 0;
  virtual Typed<logv2::ListMonitoredResourceDescriptorsResponse> ListMonitoredResourceDescriptors(
      platform::ContextPtr ctx, const logv2::ListMonitoredResourceDescriptorsRequest& in) = 0;
  virtual Typed<logv2::ListLogsResponse> ListLogs(platform::ContextPtr ctx,
                                                  const logv2::ListLogsRequest& in) = 0;
  virtual Typed<logv2::ListResourceKeysResponse> ListResourceKeys(
      platform::ContextPtr ctx, const logv2::ListResourceKeysRequest& in) = 0;
  virtual Typed<logv2::ListResourceValuesResponse> ListResourceValues(
      platform::ContextPtr ctx, const logv2::ListResourceValuesRequest& in) = 0;
  virtual platform::Error TailLogEntries(LoggingServiceV2_TailLogEntriesServer& stream) = 0;
};

// The handlers of one description. Every handler of a description built by
// generateLoggingServiceV2ServiceDesc belongs to one hook holding the
// description's service name, which unary calls report to interceptors.
struct LoggingServiceV2HandlerHook {
  std::string serviceName;

  platform::Result<rpcstack::MessagePtr> LoggingServiceV2_DeleteLog_Handler(
      rpcstack::Service* srv, platform::ContextPtr ctx, const rpcstack::DecodeFunc& dec,
      const rpcstack::UnaryServerInterceptor* interceptor) const;
  platform::Result<rpcstack::MessagePtr> LoggingServiceV2_WriteLogEntries_Handler(
      rpcstack::Service* srv, platform::ContextPtr ctx, const rpcstack::DecodeFunc& dec,
      const rpcstack::UnaryServerInterceptor* interceptor) const;
  platform::Result<rpcstack::MessagePtr> LoggingServiceV2_ListLogEntries_Handler(
      rpcstack::Service* srv, platform::ContextPtr ctx, const rpcstack::DecodeFunc& dec,
      const rpcstack::UnaryServerInterceptor* interceptor) const;
  platform::Result<rpcstack::MessagePtr> LoggingServiceV2_ListLogViews_Handler(
      rpcstack::Service* srv, platform::ContextPtr ctx, const rpcstack::DecodeFunc& dec,
      const rpcstack::UnaryServerInterceptor* interceptor) const;
  platform::Result<rpcstack::MessagePtr> LoggingServiceV2_ListMonitoredResourceDescriptors_Handler(
      rpcstack::Service* srv, platform::ContextPtr ctx, const rpcstack::DecodeFunc& dec,
      const rpcstack::UnaryServerInterceptor* interceptor) const;
  platform::Result<rpcstack::MessagePtr> LoggingServiceV2_ListLogs_Handler(
      rpcstack::Service* srv, platform::ContextPtr ctx, const rpcstack::DecodeFunc& dec,
      const rpcstack::UnaryServerInterceptor* interceptor) const;
  platform::Result<rpcstack::MessagePtr> LoggingServiceV2_ListResourceKeys_Handler(
      rpcstack::Service* srv, platform::ContextPtr ctx, const rpcstack::DecodeFunc& dec,
      const rpcstack::UnaryServerInterceptor* interceptor) const;
  platform::Result<rpcstack::MessagePtr> LoggingServiceV2_ListResourceValues_Handler(
      rpcstack::Service* srv, platform::ContextPtr ctx, const rpcstack::DecodeFunc& dec,
      const rpcstack::UnaryServerInterceptor* interceptor) const;

  platform::Error LoggingServiceV2_ReadLogEntries_Handler(rpcstack::Service* srv,
                                                          rpcstack::ServerStream& stream) const;
  platform::Error LoggingServiceV2_ReadLogEntriesLegacy_Handler(
      rpcstack::Service* srv, rpcstack::ServerStream& stream) const;
  platform::Error LoggingServiceV2_StreamingListLogEntries_Handler(
      rpcstack::Service* srv, rpcstack::ServerStream& stream) const;
  platform::Error LoggingServiceV2_AggregateLogs_Handler(rpcstack::Service* srv,
                                                         rpcstack::ServerStream& stream) const;
  platform::Error LoggingServiceV2_TailLogEntries_Handler(rpcstack::Service* srv,
                                                          rpcstack::ServerStream& stream) const;
};

// The function shapes SetMethodHandler takes, one per method.
using DeleteLogFunc = std::function<Typed<google::protobuf::Empty>(platform::ContextPtr,
                                                                   const logv2::DeleteLogRequest&)>;
using WriteLogEntriesFunc = std::function<Typed<logv2::WriteLogEntriesResponse>(
    platform::ContextPtr, const logv2::WriteLogEntriesRequest&)>;
using ListLogEntriesFunc = std::function<Typed<logv2::ListLogEntriesResponse>(
    platform::ContextPtr, const logv2::ListLogEntriesRequest&)>;
using ListLogViewsFunc = std::function<Typed<logv2::ListLogViewsResponse>(
    platform::ContextPtr, const logv2::ListLogViewsRequest&)>;
using ReadLogEntriesFunc = std::function<platform::Error(const logv2::ReadLogEntriesRequest&,
                                                         LoggingServiceV2_ReadLogEntriesServer&)>;
using ReadLogEntriesLegacyFunc = std::function<platform::Error(
    const logv2::ReadLogEntriesRequest&, LoggingServiceV2_ReadLogEntriesLegacyServer&)>;
using StreamingListLogEntriesFunc =
    std::function<platform::Error(LoggingServiceV2_StreamingListLogEntriesServer&)>;
using AggregateLogsFunc = std::function<platform::Error(const logv2::AggregateLogsRequest&,
                                                        LoggingServiceV2_AggregateLogsServer&)>;
using ListMonitoredResourceDescriptorsFunc =
    std::function<Typed<logv2::ListMonitoredResourceDescriptorsResponse>(
        platform::ContextPtr, const logv2::ListMonitoredResourceDescriptorsRequest&)>;
using ListLogsFunc = std::function<Typed<logv2::ListLogsResponse>(platform::ContextPtr,
                                                                  const logv2::ListLogsRequest&)>;
using ListResourceKeysFunc = std::function<Typed<logv2::ListResourceKeysResponse>(
    platform::ContextPtr, const logv2::ListResourceKeysRequest&)>;
using ListResourceValuesFunc = std::function<Typed<logv2::ListResourceValuesResponse>(
    platform::ContextPtr, const logv2::ListResourceValuesRequest&)>;
using TailLogEntriesFunc = std::function<platform::Error(LoggingServiceV2_TailLogEntriesServer&)>;

// The handler-map server: each method calls the function set for it, or
// answers code 12 with "method \"<name>\" not implemented". Functions may be
// set while calls are being served.
class UnimplementedLoggingServiceV2Server final : public LoggingServiceV2Server,
                                                  public rpcstack::UnimplementedService {
 public:
  UnimplementedLoggingServiceV2Server();

  // Stores `fn` for `method` (one of the thirteen names, exact case); `fn`
  // must hold the method's function shape above. Errors:
  //   "Unknown method name for service \"LoggingServiceV2\": \"<name>\""
  //   "Invalid handler type for method \"<name>\": <given type>, want <wanted type>"
  platform::Error SetMethodHandler(std::string_view method, std::any fn) override;

  Typed<google::protobuf::Empty> DeleteLog(platform::ContextPtr ctx,
                                           const logv2::DeleteLogRequest& in) override;
  Typed<logv2::WriteLogEntriesResponse> WriteLogEntries(
      platform::ContextPtr ctx, const logv2::WriteLogEntriesRequest& in) override;
  Typed<logv2::ListLogEntriesResponse> ListLogEntries(
      platform::ContextPtr ctx, const logv2::ListLogEntriesRequest& in) override;
  Typed<logv2::ListLogViewsResponse> ListLogViews(platform::ContextPtr ctx,
                                                  const logv2::ListLogViewsRequest& in) override;
  platform::Error ReadLogEntries(const logv2::ReadLogEntriesRequest& in,
                                 LoggingServiceV2_ReadLogEntriesServer& stream) override;
  platform::Error ReadLogEntriesLegacy(
      const logv2::ReadLogEntriesRequest& in,
      LoggingServiceV2_ReadLogEntriesLegacyServer& stream) override;
  platform::Error StreamingListLogEntries(
      LoggingServiceV2_StreamingListLogEntriesServer& stream) override;
  platform::Error AggregateLogs(const logv2::AggregateLogsRequest& in,
                                LoggingServiceV2_AggregateLogsServer& stream) override;
  Typed<logv2::ListMonitoredResourceDescriptorsResponse> ListMonitoredResourceDescriptors(
      platform::ContextPtr ctx, const logv2::ListMonitoredResourceDescriptorsRequest& in) override;
  Typed<logv2::ListLogsResponse> ListLogs(platform::ContextPtr ctx,
                                          const logv2::ListLogsRequest& in) override;
  Typed<logv2::ListResourceKeysResponse> ListResourceKeys(
      platform::ContextPtr ctx, const logv2::ListResourceKeysRequest& in) override;
  Typed<logv2::ListResourceValuesResponse> ListResourceValues(
      platform::ContextPtr ctx, const logv2::ListResourceValuesRequest& in) override;
  platform::Error TailLogEntries(LoggingServiceV2_TailLogEntriesServer& stream) override;

 private:
  rpcstack::HandlerTable handlers;
};

// A new, empty handler-map server.
std::shared_ptr<rpcstack::UnimplementedService> NewUnimplementedLoggingServiceV2Server();

// Registers a handler-map server (anything else stops the process) under
// `name`.
void registerUnimplementedLoggingServiceV2Server(
    rpcstack::ServiceRegistrar& s, std::shared_ptr<rpcstack::UnimplementedService> srv,
    std::string_view name);

// Registers `srv` under the full service name `name`, with a description
// whose metadata is the gzip form of a schema file that declares the
// service under that name ("rename-<name>-zunderby.logging.v2.LoggingServiceV2").
void RegisterLoggingServiceV2ServerWithServiceRenamed(rpcstack::ServiceRegistrar& s,
                                                      std::shared_ptr<LoggingServiceV2Server> srv,
                                                      std::string_view name);

// The gzip-compressed schema file record used by the renamed registration
// (exposed for tests); stops the process on the failures that registration
// stops on.
std::string RenamedLoggingServiceV2File(std::string_view name);

}  // namespace zb::loggingpb
