#include "api/zunderby/logging/v2/loggingpb/logging_client.h"

#include <utility>

namespace zb::loggingpb {
namespace {

using platform::ContextPtr;
using platform::Error;
using platform::Result;

// Passes the stack's stream operations to the one stream it holds.
template <class Iface>
class ClientForwarder : public Iface {
 public:
  explicit ClientForwarder(std::unique_ptr<rpcstack::ClientStream> s) : stream_(std::move(s)) {}
  Result<rpcstack::Metadata> Header() override { return stream_->Header(); }
  rpcstack::Metadata Trailer() override { return stream_->Trailer(); }
  Error CloseSend() override { return stream_->CloseSend(); }
  ContextPtr Context() override { return stream_->Context(); }
  Error SendMsg(const google::protobuf::Message& m) override { return stream_->SendMsg(m); }
  Error RecvMsg(google::protobuf::Message* m) override { return stream_->RecvMsg(m); }
  Error RecvWire(rpcstack::WireDecoder decode) override { return stream_->RecvWire(decode); }
  void Cancel() override { stream_->Cancel(); }

 protected:
  template <class Resp>
  Typed<Resp> RecvTyped() {
    auto m = std::make_unique<Resp>();
    if (Error err = stream_->RecvMsg(m.get())) return err;
    return m;
  }

  std::unique_ptr<rpcstack::ClientStream> stream_;
};

class loggingServiceV2ReadLogEntriesClient final
    : public ClientForwarder<LoggingServiceV2_ReadLogEntriesClient> {
 public:
  using ClientForwarder::ClientForwarder;
  Typed<logv2::ReadLogEntriesResponse> Recv() override {
    return RecvTyped<logv2::ReadLogEntriesResponse>();
  }
};

class loggingServiceV2ReadLogEntriesLegacyClient final
    : public ClientForwarder<LoggingServiceV2_ReadLogEntriesLegacyClient> {
 public:
  using ClientForwarder::ClientForwarder;
  Typed<logv2::ReadLogEntriesResponse> Recv() override {
    return RecvTyped<logv2::ReadLogEntriesResponse>();
  }
};

class loggingServiceV2StreamingListLogEntriesClient final
    : public ClientForwarder<LoggingServiceV2_StreamingListLogEntriesClient> {
 public:
  using ClientForwarder::ClientForwarder;
  Error Send(const logv2::StreamingListLogEntriesRequest& m) override {
    return stream_->SendMsg(m);
  }
  Typed<logv2::StreamingListLogEntriesResponse> Recv() override {
    return RecvTyped<logv2::StreamingListLogEntriesResponse>();
  }
};

class loggingServiceV2AggregateLogsClient final
    : public ClientForwarder<LoggingServiceV2_AggregateLogsClient> {
 public:
  using ClientForwarder::ClientForwarder;
  Typed<logv2::AggregateLogsResponse> Recv() override {
    return RecvTyped<logv2::AggregateLogsResponse>();
  }
};

class loggingServiceV2TailLogEntriesClient final
    : public ClientForwarder<LoggingServiceV2_TailLogEntriesClient> {
 public:
  using ClientForwarder::ClientForwarder;
  Error Send(const logv2::TailLogEntriesRequest& m) override { return stream_->SendMsg(m); }
  Typed<logv2::TailLogEntriesResponse> Recv() override {
    return RecvTyped<logv2::TailLogEntriesResponse>();
  }
};

// Stream table indexes of the default description.
enum StreamIndex : size_t {
  kReadLogEntries = 0,
  kReadLogEntriesLegacy = 1,
  kStreamingListLogEntries = 2,
  kAggregateLogs = 3,
  kTailLogEntries = 4,
};

class loggingServiceV2Client final : public LoggingServiceV2Client {
 public:
  explicit loggingServiceV2Client(std::shared_ptr<rpcstack::Connection> cc)
      : cc_(std::move(cc)), serviceName_(kLoggingServiceV2Name) {}

  Typed<google::protobuf::Empty> DeleteLog(ContextPtr ctx, const logv2::DeleteLogRequest& in,
                                           const CallOptions& opts) override {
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
    return ServerStream<loggingServiceV2ReadLogEntriesClient, LoggingServiceV2_ReadLogEntriesClient>(
        ctx, kReadLogEntries, in, opts);
  }
  Typed<LoggingServiceV2_ReadLogEntriesLegacyClient> ReadLogEntriesLegacy(
      ContextPtr ctx, const logv2::ReadLogEntriesRequest& in, const CallOptions& opts) override {
    return ServerStream<loggingServiceV2ReadLogEntriesLegacyClient,
                        LoggingServiceV2_ReadLogEntriesLegacyClient>(ctx, kReadLogEntriesLegacy,
                                                                     in, opts);
  }
  Typed<LoggingServiceV2_StreamingListLogEntriesClient> StreamingListLogEntries(
      ContextPtr ctx, const CallOptions& opts) override {
    return Bidi<loggingServiceV2StreamingListLogEntriesClient,
                LoggingServiceV2_StreamingListLogEntriesClient>(ctx, kStreamingListLogEntries,
                                                                opts);
  }
  Typed<LoggingServiceV2_AggregateLogsClient> AggregateLogs(ContextPtr ctx,
                                                            const logv2::AggregateLogsRequest& in,
                                                            const CallOptions& opts) override {
    return ServerStream<loggingServiceV2AggregateLogsClient, LoggingServiceV2_AggregateLogsClient>(
        ctx, kAggregateLogs, in, opts);
  }
  Typed<logv2::ListMonitoredResourceDescriptorsResponse> ListMonitoredResourceDescriptors(
      ContextPtr ctx, const logv2::ListMonitoredResourceDescriptorsRequest& in,
      const CallOptions& opts) override {
    return Unary<logv2::ListMonitoredResourceDescriptorsResponse>(
        ctx, "ListMonitoredResourceDescriptors", in, opts);
  }
  Typed<logv2::ListLogsResponse> ListLogs(ContextPtr ctx, const logv2::ListLogsRequest& in,
                                          const CallOptions& opts) override {
    return Unary<logv2::ListLogsResponse>(ctx, "ListLogs", in, opts);
  }
  Typed<logv2::ListResourceKeysResponse> ListResourceKeys(
      ContextPtr ctx, const logv2::ListResourceKeysRequest& in, const CallOptions& opts) override {
    return Unary<logv2::ListResourceKeysResponse>(ctx, "ListResourceKeys", in, opts);
  }
  Typed<logv2::ListResourceValuesResponse> ListResourceValues(
      ContextPtr ctx, const logv2::ListResourceValuesRequest& in,
      const CallOptions& opts) override {
    return Unary<logv2::ListResourceValuesResponse>(ctx, "ListResourceValues", in, opts);
  }
  Typed<LoggingServiceV2_TailLogEntriesClient> TailLogEntries(ContextPtr ctx,
                                                              const CallOptions& opts) override {
    return Bidi<loggingServiceV2TailLogEntriesClient, LoggingServiceV2_TailLogEntriesClient>(
        ctx, kTailLogEntries, opts);
  }

 private:
  std::string Path(std::string_view method) const {
    std::string p = "/";
    p += serviceName_;
    p += '/';
    p += method;
    return p;
  }

  template <class Resp>
  Typed<Resp> Unary(const ContextPtr& ctx, std::string_view method,
                    const google::protobuf::Message& in, const CallOptions& opts) {
    auto out = std::make_unique<Resp>();
    if (Error err = cc_->Invoke(ctx, Path(method), in, out.get(), opts)) return err;
    return out;
  }

  template <class Impl, class Iface>
  Typed<Iface> Bidi(const ContextPtr& ctx, size_t index, const CallOptions& opts) {
    const rpcstack::StreamDesc& desc = defaultLoggingServiceV2Desc().streams[index];
    auto s = cc_->NewStream(ctx, desc, Path(desc.stream_name), opts);
    if (!s.ok()) return s.error();
    return std::unique_ptr<Iface>(std::make_unique<Impl>(std::move(*s)));
  }

  template <class Impl, class Iface>
  Typed<Iface> ServerStream(const ContextPtr& ctx, size_t index,
                            const google::protobuf::Message& in, const CallOptions& opts) {
    auto x = Bidi<Impl, Iface>(ctx, index, opts);
    if (!x.ok()) return x.error();
    std::unique_ptr<Iface> s = std::move(*x);
    // A stream whose request or half-close failed is not handed out; it is
    // cancelled rather than left to the server.
    if (Error err = s->SendMsg(in)) {
      s->Cancel();
      return err;
    }
    if (Error err = s->CloseSend()) {
      s->Cancel();
      return err;
    }
    return s;
  }

  const std::shared_ptr<rpcstack::Connection> cc_;
  const std::string serviceName_;
};

}  // namespace

std::unique_ptr<LoggingServiceV2Client> NewLoggingServiceV2Client(
    std::shared_ptr<rpcstack::Connection> cc) {
  return std::make_unique<loggingServiceV2Client>(std::move(cc));
}

}  // namespace zb::loggingpb
