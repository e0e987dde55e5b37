// The descriptors against the schema files' own method options, every unary
// handler against its method, and the named-operation lookup of the stream
// handlers against servers of the accepted shapes.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/zunderby/logging/v2/loggingpb/logging_server.h"
#include "api/zunderby/logging/v2/loggingrpc/loggingrpc.h"
#include "api/zunderby/longrunning/longrunningrpc/operations_rpc.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/prototext/descriptors.h"
#include "rpc/rpc/call.h"
#include "rpc/rpcbind/rpcbind.h"

namespace zb::loggingrpc {
namespace {

namespace pb = google::protobuf;
namespace lr = ::zunderby::longrunning;

std::vector<rpc::ServiceDesc*> AllDescs() {
  return {&AnalyticsServiceDesc(), &longrunningrpc::OperationsServiceDesc(),
          &ConfigServiceV2Desc(),  &LoggingServiceV2Desc(),
          &BillingServiceDesc(),   &MetricsServiceV2Desc()};
}

std::string LevelName(int v) {
  switch (v) {
    case prototext::INTEGRITY: return "INTEGRITY";
    case prototext::PRIVACY_AND_INTEGRITY: return "PRIVACY_AND_INTEGRITY";
    case prototext::STRONG_PRIVACY_AND_INTEGRITY: return "STRONG_PRIVACY_AND_INTEGRITY";
    default: return "";  // NONE is what an absent option reads as
  }
}
std::string FormatName(int v) {
  return v == prototext::FENNICK_COMPRESSED ? "FENNICK_COMPRESSED" : "";
}

// Every method and stream of each descriptor is the schema's, in schema
// order, with the settings and bits the schema's method options give.
TEST(Descriptors, MatchTheSchemaFilesMethodOptions) {
  const struct {
    rpc::ServiceDesc* d;
    size_t methods, streams;
  } want[] = {
      {&AnalyticsServiceDesc(), 3, 0}, {&longrunningrpc::OperationsServiceDesc(), 5, 0},
      {&ConfigServiceV2Desc(), 43, 0}, {&LoggingServiceV2Desc(), 8, 5},
      {&BillingServiceDesc(), 1, 0},   {&MetricsServiceV2Desc(), 5, 0},
  };
  for (const auto& w : want) {
    const rpc::ServiceDesc& d = *w.d;
    SCOPED_TRACE(d.FullName);
    const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(d.Filename);
    ASSERT_NE(f, nullptr);
    const pb::ServiceDescriptor* s = f->FindServiceByName(d.ServiceName);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->full_name(), d.FullName);
    EXPECT_EQ(d.OptionalFields, 1);
    EXPECT_EQ(d.FailureDetectionDelay, 0);
    EXPECT_FALSE(d.HandlerType == d.GRPCHandlerType);
    ASSERT_EQ(d.Methods.size(), w.methods);
    ASSERT_EQ(d.Streams.size(), w.streams);
    size_t mi = 0, si = 0;
    for (int i = 0; i < s->method_count(); i++) {
      const pb::MethodDescriptor* m = s->method(i);
      SCOPED_TRACE(m->name());
      std::string level = LevelName(prototext::SecurityLevel(m));
      if (!m->client_streaming() && !m->server_streaming()) {
        ASSERT_LT(mi, d.Methods.size());
        const rpc::MethodDesc& md = d.Methods[mi++];
        EXPECT_EQ(md.MethodName, m->name());
        EXPECT_EQ(md.PackageName, f->package());
        EXPECT_EQ(md.ArgumentType->GetDescriptor(), m->input_type());
        EXPECT_EQ(md.ResultType->GetDescriptor(), m->output_type());
        EXPECT_EQ(md.ArgumentType,
                  pb::MessageFactory::generated_factory()->GetPrototype(m->input_type()));
        EXPECT_TRUE(md.Handler);
        EXPECT_EQ(md.SecurityLevel, level);
        EXPECT_EQ(md.RequestFormat, FormatName(prototext::RequestFormat(m)));
        EXPECT_EQ(md.ResponseFormat, FormatName(prototext::ResponseFormat(m)));
        int bits = (level.empty() ? 0 : rpc::kMethodSecurityLevel) |
                   (md.ResponseFormat.empty() ? 0 : rpc::kMethodResponseFormat) |
                   (md.RequestFormat.empty() ? 0 : rpc::kMethodRequestFormat);
        EXPECT_EQ(md.OptionalFields, bits);
      } else {
        ASSERT_LT(si, d.Streams.size());
        const rpc::StreamDesc& sd = d.Streams[si++];
        EXPECT_EQ(sd.StreamName, m->name());
        EXPECT_EQ(sd.PackageName, f->package());
        EXPECT_EQ(sd.ClientMessageType->GetDescriptor(), m->input_type());
        EXPECT_EQ(sd.ServerMessageType->GetDescriptor(), m->output_type());
        EXPECT_EQ(sd.TokenUnit, "BYTE");
        EXPECT_EQ(sd.SecurityLevel, level);
        EXPECT_EQ(sd.ClientInitialTokens, 0);
        EXPECT_EQ(sd.ServerInitialTokens, 0);
        const bool legacy = prototext::LegacyResultType(m) == "zunderby.protobuf.Empty";
        EXPECT_EQ(legacy, !m->client_streaming());
        EXPECT_EQ(sd.LegacyResultType, legacy ? &pb::Empty::default_instance() : nullptr);
        EXPECT_EQ(sd.OptionalFields, legacy ? 1036 : 12);
      }
    }
  }
}

// A server of each service's internal shape whose every operation reports to
// one function.
using OpFn = std::function<platform::Error(std::string_view name, const platform::ContextPtr&,
                                           const pb::Message& req, pb::Message* resp)>;
#define ZB_X(M, Q, R, ...)                                                             \
  platform::Error M(const platform::ContextPtr& ctx, const Q& req, R* resp) override { \
    return fn(#M, ctx, req, resp);                                                     \
  }
struct FakeAnalytics : AnalyticsServiceServer {
  OpFn fn;
  ZB_ANALYTICS_SERVICE_METHODS(ZB_X)
};
struct FakeOperations : longrunningrpc::OperationsServer {
  OpFn fn;
  ZB_OPERATIONS_METHODS(ZB_X)
};
struct FakeConfig : ConfigServiceV2Server {
  OpFn fn;
  ZB_CONFIG_SERVICE_V2_METHODS(ZB_X)
};
struct FakeBilling : BillingServiceServer {
  OpFn fn;
  ZB_BILLING_SERVICE_METHODS(ZB_X)
};
struct FakeMetrics : MetricsServiceV2Server {
  OpFn fn;
  ZB_METRICS_SERVICE_V2_METHODS(ZB_X)
};
struct FakeLogging : LoggingServiceV2Server {
  OpFn fn;
  ZB_LOGGING_SERVICE_V2_METHODS(ZB_X)
  std::string streamed;
  platform::Error ReadLogEntries(const logv2::ReadLogEntriesRequest&,
                                 LoggingServiceV2_ReadLogEntriesServer&) override {
    streamed = "ReadLogEntries";
    return {};
  }
  platform::Error ReadLogEntriesLegacy(const logv2::ReadLogEntriesRequest&,
                                       LoggingServiceV2_ReadLogEntriesLegacyServer&) override {
    streamed = "ReadLogEntriesLegacy";
    return {};
  }
  platform::Error StreamingListLogEntries(
      LoggingServiceV2_StreamingListLogEntriesServer&) override {
    streamed = "StreamingListLogEntries";
    return {};
  }
  platform::Error AggregateLogs(const logv2::AggregateLogsRequest&,
                                LoggingServiceV2_AggregateLogsServer&) override {
    streamed = "AggregateLogs";
    return {};
  }
  platform::Error TailLogEntries(LoggingServiceV2_TailLogEntriesServer&) override {
    streamed = "TailLogEntries";
    return {};
  }
};
#undef ZB_X

template <class F>
std::shared_ptr<F> Fake(OpFn fn) {
  auto f = std::make_shared<F>();
  f->fn = std::move(fn);
  return f;
}

// The server that serves `d`, reporting to `fn`.
rpcbind::ServerRef ServerFor(const rpc::ServiceDesc& d, OpFn fn) {
  if (&d == &AnalyticsServiceDesc()) return Fake<FakeAnalytics>(fn);
  if (&d == &longrunningrpc::OperationsServiceDesc()) return Fake<FakeOperations>(fn);
  if (&d == &ConfigServiceV2Desc()) return Fake<FakeConfig>(fn);
  if (&d == &LoggingServiceV2Desc()) return Fake<FakeLogging>(fn);
  if (&d == &BillingServiceDesc()) return Fake<FakeBilling>(fn);
  return Fake<FakeMetrics>(fn);
}

std::shared_ptr<rpc::Call> ServerCall() {
  auto c = std::make_shared<rpc::Call>();
  c->userCtx = platform::Background();
  return c;
}

// All 65 handlers: each calls its own operation with the call's context and
// the request itself, and gives a response of the method's result type.
TEST(UnaryHandlers, EachCallsItsOperationAndKeepsItsResponse) {
  int handlers = 0;
  for (rpc::ServiceDesc* d : AllDescs()) {
    for (const rpc::MethodDesc& m : d->Methods) {
      SCOPED_TRACE(d->ServiceName + "." + m.MethodName);
      handlers++;
      std::unique_ptr<pb::Message> req(m.ArgumentType->New());
      auto call = ServerCall();
      std::string called;
      const pb::Message* seenReq = nullptr;
      platform::ContextPtr seenCtx;
      auto srv = ServerFor(*d, [&](std::string_view name, const platform::ContextPtr& ctx,
                                   const pb::Message& r, pb::Message*) {
        called = std::string(name);
        seenReq = &r;
        seenCtx = ctx;
        return platform::Error();
      });
      EXPECT_FALSE(m.Handler(rpcbind::Serve(srv), call.get(), req.get()));
      EXPECT_EQ(called, m.MethodName);
      EXPECT_EQ(seenReq, req.get());
      EXPECT_EQ(seenCtx, call->userCtx);
      ASSERT_NE(call->PayValue, nullptr);
      EXPECT_EQ(call->PayValue->GetDescriptor(), m.ResultType->GetDescriptor());
      EXPECT_EQ(call->PayValue->ByteSizeLong(), 0u);  // untouched: an empty response
    }
  }
  EXPECT_EQ(handlers, 65);
}

TEST(UnaryHandlers, AFailedOperationLeavesThePayloadUnset) {
  const platform::Error failure = platform::Errorf("no such bucket");
  auto srv = Fake<FakeConfig>(
      [&](std::string_view, const platform::ContextPtr&, const pb::Message&, pb::Message* resp) {
        static_cast<logv2::LogBucket*>(resp)->set_name("filled anyway");
        return failure;
      });
  auto call = ServerCall();
  logv2::GetBucketRequest req;
  platform::Error err = ConfigServiceV2_GetBucket_Handler(rpcbind::Serve(srv), call.get(), &req);
  EXPECT_EQ(err, failure);
  EXPECT_EQ(call->PayValue, nullptr);
}

TEST(UnaryHandlers, SameRequestDifferentResponses) {
  auto srv = Fake<FakeConfig>([](std::string_view, const platform::ContextPtr&, const pb::Message&,
                                 pb::Message*) { return platform::Error(); });
  logv2::CreateBucketRequest create;
  logv2::UpdateBucketRequest update;
  const struct {
    rpc::MethodHandler h;
    const pb::Message* req;
    const pb::Descriptor* want;
  } cases[] = {
      {ConfigServiceV2_CreateBucketAsync_Handler, &create, lr::Operation::descriptor()},
      {ConfigServiceV2_CreateBucket_Handler, &create, logv2::LogBucket::descriptor()},
      {ConfigServiceV2_UpdateBucketAsync_Handler, &update, lr::Operation::descriptor()},
      {ConfigServiceV2_UpdateBucket_Handler, &update, logv2::LogBucket::descriptor()},
  };
  for (const auto& c : cases) {
    auto call = ServerCall();
    ASSERT_FALSE(c.h(rpcbind::Serve(srv), call.get(), c.req));
    ASSERT_NE(call->PayValue, nullptr);
    EXPECT_EQ(call->PayValue->GetDescriptor(), c.want);
  }
}

struct NotAService : rpcbind::Server {};

TEST(UnaryHandlersDeathTest, MisuseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  bool called = false;
  auto srv = Fake<FakeLogging>(
      [&](std::string_view, const platform::ContextPtr&, const pb::Message&, pb::Message*) {
        called = true;
        return platform::Error();
      });
  logv2::ListLogsRequest wrong;
  logv2::DeleteLogRequest right;
  auto call = ServerCall();
  // The request is checked first: neither a fit nor an unfit server is reached.
  EXPECT_DEATH(LoggingServiceV2_DeleteLog_Handler(rpcbind::Serve(srv), call.get(), &wrong),
               "interface conversion: request is \\*zunderby.logging.v2.ListLogsRequest, not "
               "\\*zunderby.logging.v2.DeleteLogRequest");
  EXPECT_DEATH(LoggingServiceV2_DeleteLog_Handler(rpcbind::Serve(std::make_shared<NotAService>()),
                                                  call.get(), &wrong),
               "request is \\*zunderby.logging.v2.ListLogsRequest");
  EXPECT_DEATH(LoggingServiceV2_DeleteLog_Handler(rpcbind::Serve(srv), call.get(), nullptr),
               "request is nil");
  EXPECT_DEATH(LoggingServiceV2_DeleteLog_Handler(rpcbind::Serve(std::make_shared<NotAService>()),
                                                  call.get(), &right),
               "interface conversion: \\*.*NotAService is not .*LoggingServiceV2Server");
  EXPECT_DEATH(LoggingServiceV2_DeleteLog_Handler(std::any(), call.get(), &right),
               "interface conversion: <nil> is not");
  EXPECT_FALSE(called);
}

// A stream wrapper for TailLogEntries that offers all three interface
// families, as the handlers' wrapper does; it records what reached it.
class TailWrapper final : public rpcbind::StreamArg,
                          public LoggingServiceV2_TailLogEntriesServer,
                          public GRPCLoggingServiceV2_TailLogEntriesServer,
                          public loggingpb::LoggingServiceV2_TailLogEntriesServer {
 public:
  platform::ContextPtr Context() override { return platform::Background(); }
  platform::Error Send(const logv2::TailLogEntriesResponse&) override {
    sent++;
    return {};
  }
  platform::Error NonBlockingSend(const logv2::TailLogEntriesResponse&) override { return {}; }
  platform::Result<std::unique_ptr<logv2::TailLogEntriesRequest>> Recv() override {
    return std::make_unique<logv2::TailLogEntriesRequest>();
  }
  platform::Error SetHeader(const rpcstack::Metadata&) override { return {}; }
  platform::Error SendHeader(const rpcstack::Metadata&) override { return {}; }
  void SetTrailer(const rpcstack::Metadata&) override {}
  platform::Error SendMsg(const pb::Message&) override { return {}; }
  platform::Error RecvMsg(pb::Message*) override { return {}; }
  int sent = 0;
};

template <class Stream>
struct TailServer : rpcbind::Server {
  platform::Error TailLogEntries(Stream& s) { return s.Send(logv2::TailLogEntriesResponse()); }
  const rpcbind::OperationTable* Operations() const override {
    static const rpcbind::OperationTable t =
        rpcbind::OperationTable().Add("TailLogEntries", &TailServer::TailLogEntries);
    return &t;
  }
};

TEST(StreamOperations, EachStreamInterfaceFamilyIsServedAlike) {
  std::vector<std::pair<std::string, std::any>> servers = {
      {"internal",
       rpcbind::Serve(std::make_shared<TailServer<LoggingServiceV2_TailLogEntriesServer>>())},
      {"gRPC-shaped",
       rpcbind::Serve(std::make_shared<TailServer<GRPCLoggingServiceV2_TailLogEntriesServer>>())},
      {"gRPC binding",
       rpcbind::Serve(
           std::make_shared<TailServer<loggingpb::LoggingServiceV2_TailLogEntriesServer>>())},
  };
  for (const auto& [name, srv] : servers) {
    SCOPED_TRACE(name);
    TailWrapper w;
    const rpcbind::Arg args[] = {{.stream = &w}};
    EXPECT_FALSE(rpcbind::CallOperation(srv, "TailLogEntries", args));
    EXPECT_EQ(w.sent, 1);
  }
}

TEST(StreamOperations, InternalShapeServersOfferTheirStreamsByName) {
  auto srv = Fake<FakeLogging>(nullptr);
  // Same request type, two names: the name picks the operation.
  class ReadWrapper final : public rpcbind::StreamArg,
                            public LoggingServiceV2_ReadLogEntriesServer,
                            public LoggingServiceV2_ReadLogEntriesLegacyServer {
    platform::ContextPtr Context() override { return nullptr; }
    platform::Error Send(const logv2::ReadLogEntriesResponse&) override { return {}; }
    platform::Error NonBlockingSend(const logv2::ReadLogEntriesResponse&) override { return {}; }
  } w;
  logv2::ReadLogEntriesRequest req;
  const rpcbind::Arg args[] = {{.message = &req}, {.stream = &w}};
  for (const char* name : {"ReadLogEntries", "ReadLogEntriesLegacy"}) {
    ASSERT_FALSE(rpcbind::CallOperation(rpcbind::Serve(srv), name, args));
    EXPECT_EQ(srv->streamed, name);
  }
}

platform::Error ServeRead(const logv2::ReadLogEntriesRequest& req,
                          LoggingServiceV2_ReadLogEntriesServer& s) {
  return req.resource_names_size() ? s.Send(logv2::ReadLogEntriesResponse()) : platform::Error();
}

class ReadOnlyWrapper final : public rpcbind::StreamArg,
                              public LoggingServiceV2_ReadLogEntriesServer {
 public:
  platform::ContextPtr Context() override { return nullptr; }
  platform::Error Send(const logv2::ReadLogEntriesResponse&) override {
    sent++;
    return platform::Errorf("sent");
  }
  platform::Error NonBlockingSend(const logv2::ReadLogEntriesResponse&) override { return {}; }
  int sent = 0;
};

TEST(StreamOperations, APlainFunctionServesAndItsErrorIsReturned) {
  ReadOnlyWrapper w;
  logv2::ReadLogEntriesRequest req;
  req.add_resource_names("projects/p");
  const rpcbind::Arg args[] = {{.message = &req}, {.stream = &w}};
  platform::Error err =
      rpcbind::CallOperation(rpcbind::Function(&ServeRead), "ReadLogEntries", args);
  EXPECT_EQ(w.sent, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "sent");
}

platform::Error TooMany(const logv2::ReadLogEntriesRequest&, LoggingServiceV2_ReadLogEntriesServer&,
                        int) {
  return {};
}
std::pair<int, platform::Error> TwoResults(const logv2::ReadLogEntriesRequest&,
                                           LoggingServiceV2_ReadLogEntriesServer&) {
  return {};
}
int NotAnError(const logv2::ReadLogEntriesRequest&, LoggingServiceV2_ReadLogEntriesServer&) {
  return 0;
}

struct NoTail : rpcbind::Server {};

TEST(StreamOperationsDeathTest, ShapesThatDoNotFitEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ReadOnlyWrapper w;
  logv2::ReadLogEntriesRequest read;
  logv2::AggregateLogsRequest aggregate;
  const rpcbind::Arg readArgs[] = {{.message = &read}, {.stream = &w}};
  const rpcbind::Arg aggArgs[] = {{.message = &aggregate}, {.stream = &w}};
  EXPECT_DEATH(rpcbind::CallOperation(rpcbind::Function(&ServeRead), "AggregateLogs", aggArgs),
               "invalid server type func\\(.*ReadLogEntriesRequest, "
               ".*LoggingServiceV2_ReadLogEntriesServer\\) error");
  EXPECT_DEATH(rpcbind::CallOperation(rpcbind::Function(&TooMany), "ReadLogEntries", readArgs),
               "invalid server type func\\(");
  EXPECT_DEATH(rpcbind::CallOperation(rpcbind::Function(&TwoResults), "ReadLogEntries", readArgs),
               "invalid server type func\\(");
  EXPECT_DEATH(rpcbind::CallOperation(rpcbind::Function(&NotAnError), "ReadLogEntries", readArgs),
               "invalid server type func\\(");
  TailWrapper tw;
  const rpcbind::Arg tailArgs[] = {{.stream = &tw}};
  EXPECT_DEATH(rpcbind::CallOperation(rpcbind::Serve(std::make_shared<NoTail>()), "TailLogEntries",
                                      tailArgs),
               "invalid server type \\*.*NoTail: neither a function, nor a type with a "
               "\"TailLogEntries\" method");
  // A wrapper of another stream cannot stand in for TailLogEntries' stream.
  const rpcbind::Arg wrongStream[] = {{.stream = &w}};
  EXPECT_DEATH(
      rpcbind::CallOperation(
          rpcbind::Serve(std::make_shared<TailServer<LoggingServiceV2_TailLogEntriesServer>>()),
          "TailLogEntries", wrongStream),
      "invalid server type \\*.*TailServer");
}

}  // namespace
}  // namespace zb::loggingrpc
