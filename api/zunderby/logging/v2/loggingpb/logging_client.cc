/*
 * Implements the logging client interface by turning each call into one of three shapes on a
 * shared connection: a unary call, one request answered by a stream, or a stream open in both
 * directions. Unary calls name their method by string, while streaming calls pick it by position
 * in the default description's stream table. Results are not inspected or changed here; what the
 * RPC stack returns goes straight to the caller. The class sits in an unnamed namespace, so other
 * code obtains it only through the factory at the end, as the interface type.
 */
#include "api/zunderby/logging/v2/loggingpb/logging_client.h"

#include <utility>

#include "platform/grpc/binding.h"

namespace zb::loggingpb {
namespace {

using platform::ContextPtr;
using platform::Error;
using platform::Result;

using loggingServiceV2ReadLogEntriesClient =
    rpcstack::TypedClientStream<LoggingServiceV2_ReadLogEntriesClient,
                                logv2::ReadLogEntriesResponse>;
using loggingServiceV2ReadLogEntriesLegacyClient =
    rpcstack::TypedClientStream<LoggingServiceV2_ReadLogEntriesLegacyClient,
                                logv2::ReadLogEntriesResponse>;
using loggingServiceV2StreamingListLogEntriesClient =
    rpcstack::TypedBidiClientStream<LoggingServiceV2_StreamingListLogEntriesClient,
                                    logv2::StreamingListLogEntriesRequest,
                                    logv2::StreamingListLogEntriesResponse>;
using loggingServiceV2AggregateLogsClient =
    rpcstack::TypedClientStream<LoggingServiceV2_AggregateLogsClient, logv2::AggregateLogsResponse>;
using loggingServiceV2TailLogEntriesClient =
    rpcstack::TypedBidiClientStream<LoggingServiceV2_TailLogEntriesClient,
                                    logv2::TailLogEntriesRequest, logv2::TailLogEntriesResponse>;

// Stream table indexes of the default description.
enum StreamIndex : size_t {
  // These values must follow the order of the streams in defaultLoggingServiceV2Desc(). A wrong
  // index still compiles and would select another method's entry. Unary methods take no position
  // because they are called by name, so the numbers differ from the interface order:
  // ReadLogEntries is the fifth method there but index 0 here.
  kReadLogEntries = 0,
  kReadLogEntriesLegacy = 1,
  kStreamingListLogEntries = 2,
  kAggregateLogs = 3,
  kTailLogEntries = 4,
};

// The stack's base is inherited privately, so the helpers it supplies serve the overrides below
// without becoming part of what callers can use. Its template argument is the description function
// itself, not a description, so naming it here builds nothing. The overrides leave out the `opts =
// {}` default, which therefore applies only to calls made through the interface type.
class loggingServiceV2Client final : public LoggingServiceV2Client,
                                     rpcstack::ServiceClient<defaultLoggingServiceV2Desc> {
 public:
  // `cc` is taken by value and moved on, so the client shares ownership of the connection without
  // an extra reference-count change.
  explicit loggingServiceV2Client(std::shared_ptr<rpcstack::Connection> cc)
      : ServiceClient(std::move(cc), kLoggingServiceV2Name) {}

  Typed<google::protobuf::Empty> DeleteLog(ContextPtr ctx, const logv2::DeleteLogRequest& in,
                                           const CallOptions& opts) override {
    // Only the short method name is given; the service name was fixed in the constructor. The
    // compiler does not check the string, so it must match the schema's method name exactly,
    // including case.
    return Unary<google::protobuf::Empty>(ctx, "DeleteLog", in, opts);
  }
  Typed<logv2::WriteLogEntriesResponse> WriteLogEntries(ContextPtr ctx,
                                                        const logv2::WriteLogEntriesRequest& in,
                                                        const CallOptions& opts) override {
    return Unary<logv2::WriteLogEntriesResponse>(ctx, "WriteLogEntries", in, opts);
  }
  Typed<logv2::ListLogEntriesResponse> ListLogEntries(ContextPtr ctx,
                                                      const logv2::ListLogEntriesRequest& in,
                                                      const CallOptions& opts) override {
    return Unary<logv2::ListLogEntriesResponse>(ctx, "ListLogEntries", in, opts);
  }
  Typed<logv2::ListLogViewsResponse> ListLogViews(ContextPtr ctx,
                                                  const logv2::ListLogViewsRequest& in,
                                                  const CallOptions& opts) override {
    return Unary<logv2::ListLogViewsResponse>(ctx, "ListLogViews", in, opts);
  }
  Typed<LoggingServiceV2_ReadLogEntriesClient> ReadLogEntries(
      ContextPtr ctx, const logv2::ReadLogEntriesRequest& in, const CallOptions& opts) override {
    // The first template argument is the concrete typed stream, the second the interface it is
    // returned as. The interface adds a typed Recv but no typed Send, so the single request has to
    // be supplied here.
    return ServerStreaming<loggingServiceV2ReadLogEntriesClient,
                           LoggingServiceV2_ReadLogEntriesClient>(ctx, kReadLogEntries, in, opts);
  }
  Typed<LoggingServiceV2_ReadLogEntriesLegacyClient> ReadLogEntriesLegacy(
      ContextPtr ctx, const logv2::ReadLogEntriesRequest& in, const CallOptions& opts) override {
    // Request and response types are the same as for ReadLogEntries, so the index is what selects
    // the legacy method. Passing kReadLogEntries instead would compile and reach the other one.
    return ServerStreaming<loggingServiceV2ReadLogEntriesLegacyClient,
                           LoggingServiceV2_ReadLogEntriesLegacyClient>(ctx, kReadLogEntriesLegacy,
                                                                        in, opts);
  }
  Typed<LoggingServiceV2_StreamingListLogEntriesClient> StreamingListLogEntries(
      ContextPtr ctx, const CallOptions& opts) override {
    // There is no request parameter: the caller sends messages through Send on the returned
    // stream. A successful result therefore says nothing yet about how the service judges a
    // request.
    return OpenStream<loggingServiceV2StreamingListLogEntriesClient,
                      LoggingServiceV2_StreamingListLogEntriesClient>(ctx, kStreamingListLogEntries,
                                                                      opts);
  }
  Typed<LoggingServiceV2_AggregateLogsClient> AggregateLogs(ContextPtr ctx,
                                                            const logv2::AggregateLogsRequest& in,
                                                            const CallOptions& opts) override {
    return ServerStreaming<loggingServiceV2AggregateLogsClient,
                           LoggingServiceV2_AggregateLogsClient>(ctx, kAggregateLogs, in, opts);
  }
  Typed<logv2::ListMonitoredResourceDescriptorsResponse> ListMonitoredResourceDescriptors(
      ContextPtr ctx, const logv2::ListMonitoredResourceDescriptorsRequest& in,
      const CallOptions& opts) override {
    // The response type must be spelled out because it appears in none of the arguments and so
    // cannot be deduced.
    return Unary<logv2::ListMonitoredResourceDescriptorsResponse>(
        ctx, "ListMonitoredResourceDescriptors", in, opts);
  }
  Typed<logv2::ListLogsResponse> ListLogs(ContextPtr ctx, const logv2::ListLogsRequest& in,
                                          const CallOptions& opts) override {
    return Unary<logv2::ListLogsResponse>(ctx, "ListLogs", in, opts);
  }
  Typed<logv2::ListResourceKeysResponse> ListResourceKeys(ContextPtr ctx,
                                                          const logv2::ListResourceKeysRequest& in,
                                                          const CallOptions& opts) override {
    return Unary<logv2::ListResourceKeysResponse>(ctx, "ListResourceKeys", in, opts);
  }
  Typed<logv2::ListResourceValuesResponse> ListResourceValues(
      ContextPtr ctx, const logv2::ListResourceValuesRequest& in,
      const CallOptions& opts) override {
    return Unary<logv2::ListResourceValuesResponse>(ctx, "ListResourceValues", in, opts);
  }
  Typed<LoggingServiceV2_TailLogEntriesClient> TailLogEntries(ContextPtr ctx,
                                                              const CallOptions& opts) override {
    return OpenStream<loggingServiceV2TailLogEntriesClient, LoggingServiceV2_TailLogEntriesClient>(
        ctx, kTailLogEntries, opts);
  }
};

}  // namespace

std::unique_ptr<LoggingServiceV2Client> NewLoggingServiceV2Client(
    std::shared_ptr<rpcstack::Connection> cc) {
  // The pointer converts to the interface type on return; the interface's virtual destructor is
  // what makes deleting the client through it correct.
  return std::make_unique<loggingServiceV2Client>(std::move(cc));
}

}  // namespace zb::loggingpb
