// The client binding of the logging service zunderby.logging.v2.LoggingServiceV2
// on the RPC stack (platform/grpc): one call per method on a connection,
// addressed by the method's full path, and typed streams over the stack's
// streams. It adds no retries, deadlines, metadata or error conversion: every
// error of the stack is returned unchanged (the end of a stream is
// platform::ErrEOF() itself).
//
//   auto client = loggingpb::NewLoggingServiceV2Client(pool);
//   auto tail = client->TailLogEntries(ctx, {});
//   if (!tail.ok()) return tail.error();
//   (*tail)->Send(request);
//   for (;;) {
//     auto resp = (*tail)->Recv();
//     if (!resp.ok()) return resp.error() == platform::ErrEOF() ? Error() : resp.error();
//     Print(**resp);
//   }
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/grpc/client.h"
#include "platform/grpc/desc.h"
#include "platform/result.h"
#include "zunderby/logging/v2/logging.pb.h"

namespace zb::loggingpb {

namespace logv2 = ::zunderby::logging::v2;
using CallOptions = std::vector<rpcstack::CallOption>;

// The full service name and the registered path of the schema file that
// declares the service.
inline constexpr const char* kLoggingServiceV2Name = "zunderby.logging.v2.LoggingServiceV2";
inline constexpr const char* kLoggingProtoPath = "zunderby/logging/v2/logging.proto";

// Typed client streams. Besides the stack's stream operations (passed to the
// one stack stream each holds) they send and receive the method's messages;
// every Recv gives a newly created message.
class LoggingServiceV2_ReadLogEntriesClient : public rpcstack::ClientStream {
 public:
  virtual platform::Result<std::unique_ptr<logv2::ReadLogEntriesResponse>> Recv() = 0;
};

class LoggingServiceV2_ReadLogEntriesLegacyClient : public rpcstack::ClientStream {
 public:
  virtual platform::Result<std::unique_ptr<logv2::ReadLogEntriesResponse>> Recv() = 0;
};

class LoggingServiceV2_StreamingListLogEntriesClient : public rpcstack::ClientStream {
 public:
  virtual platform::Error Send(const logv2::StreamingListLogEntriesRequest& m) = 0;
  virtual platform::Result<std::unique_ptr<logv2::StreamingListLogEntriesResponse>> Recv() = 0;
};

class LoggingServiceV2_AggregateLogsClient : public rpcstack::ClientStream {
 public:
  virtual platform::Result<std::unique_ptr<logv2::AggregateLogsResponse>> Recv() = 0;
};

class LoggingServiceV2_TailLogEntriesClient : public rpcstack::ClientStream {
 public:
  virtual platform::Error Send(const logv2::TailLogEntriesRequest& m) = 0;
  virtual platform::Result<std::unique_ptr<logv2::TailLogEntriesResponse>> Recv() = 0;
};

template <class T>
using Typed = platform::Result<std::unique_ptr<T>>;

// The client interface: one operation per method, in the service's order.
// Server-stream methods send the request and half-close before they return;
// bidirectional ones return before anything is sent.
class LoggingServiceV2Client {
 public:
  virtual ~LoggingServiceV2Client() = default;
  virtual Typed<google::protobuf::Empty> DeleteLog(platform::ContextPtr ctx,
                                                   const logv2::DeleteLogRequest& in,
                                                   const CallOptions& opts = {}) = 0;
  virtual Typed<logv2::WriteLogEntriesResponse> WriteLogEntries(
      platform::ContextPtr ctx, const logv2::WriteLogEntriesRequest& in,
      const CallOptions& opts = {}) = 0;
  virtual Typed<logv2::ListLogEntriesResponse> ListLogEntries(
      platform::ContextPtr ctx, const logv2::ListLogEntriesRequest& in,
      const CallOptions& opts = {}) = 0;
  virtual Typed<logv2::ListLogViewsResponse> ListLogViews(platform::ContextPtr ctx,
                                                          const logv2::ListLogViewsRequest& in,
                                                          const CallOptions& opts = {}) = 0;
  virtual Typed<LoggingServiceV2_ReadLogEntriesClient> ReadLogEntries(
      platform::ContextPtr ctx, const logv2::ReadLogEntriesRequest& in,
      const CallOptions& opts = {}) = 0;
  virtual Typed<LoggingServiceV2_ReadLogEntriesLegacyClient> ReadLogEntriesLegacy(
      platform::ContextPtr ctx, const logv2::ReadLogEntriesRequest& in,
      const CallOptions& opts = {}) = 0;
  virtual Typed<LoggingServiceV2_StreamingListLogEntriesClient> StreamingListLogEntries(
      platform::ContextPtr ctx, const CallOptions& opts = {}) = 0;
  virtual Typed<LoggingServiceV2_AggregateLogsClient> AggregateLogs(
      platform::ContextPtr ctx, const logv2::AggregateLogsRequest& in,
      const CallOptions& opts = {}) = 0;
  virtual Typed<logv2::ListMonitoredResourceDescriptorsResponse> ListMonitoredResourceDescriptors(
      platform::ContextPtr ctx, const logv2::ListMonitoredResourceDescriptorsRequest& in,
      const CallOptions& opts = {}) = 0;
  virtual Typed<logv2::ListLogsResponse> ListLogs(platform::ContextPtr ctx,
                                                  const logv2::ListLogsRequest& in,
                                                  const CallOptions& opts = {}) = 0;
  virtual Typed<logv2::ListResourceKeysResponse> ListResourceKeys(
      platform::ContextPtr ctx, const logv2::ListResourceKeysRequest& in,
      const CallOptions& opts = {}) = 0;
  virtual Typed<logv2::ListResourceValuesResponse> ListResourceValues(
      platform::ContextPtr ctx, const logv2::ListResourceValuesRequest& in,
      const CallOptions& opts = {}) = 0;
  virtual Typed<LoggingServiceV2_TailLogEntriesClient> TailLogEntries(
      platform::ContextPtr ctx, const CallOptions& opts = {}) = 0;
};

// A client over `cc` (shared, never closed by the client) with the default
// service name. Cannot fail.
std::unique_ptr<LoggingServiceV2Client> NewLoggingServiceV2Client(
    std::shared_ptr<rpcstack::Connection> cc);

// A new service description for `serviceName`: the eight unary methods and
// five streams of the service, every handler bound to one new hook that holds
// `serviceName`; `metadata` as given.
rpcstack::ServiceDesc generateLoggingServiceV2ServiceDesc(const std::string& serviceName,
                                                          std::any metadata);

// The description under the default name, whose metadata is the schema
// file's registered path. Built once, at start-up.
const rpcstack::ServiceDesc& defaultLoggingServiceV2Desc();

// Start-up: builds the default description and files the service in the
// RPC stack's table of services served without an implementation.
void Init();

}  // namespace zb::loggingpb
