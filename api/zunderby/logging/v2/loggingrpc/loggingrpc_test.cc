// The descriptors against the schema files' own method options, every unary
// handler against its method, and the stream handlers and their wrappers
// against a server stream of the RPC core whose peer is a recorder.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/zunderby/logging/v2/loggingpb/logging_server.h"
#include "api/zunderby/logging/v2/loggingrpc/loggingrpc.h"
#include "api/zunderby/longrunning/longrunningrpc/operations_rpc.h"
#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/stream.pb.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/grpc/metadata.h"
#include "platform/prototext/descriptors.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/message.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/server.h"
#include "rpc/rpc/stream.h"
#include "rpc/rpcbind/rpcbind.h"

namespace zb::loggingrpc {
namespace {

namespace pb = google::protobuf;
namespace lr = ::zunderby::longrunning;

// The six services whose handlers the unary test walks. Their order does not matter, because
// ServerFor picks the matching fake by the descriptor's address.
std::vector<rpc::ServiceDesc*> AllDescs() {
  return {&AnalyticsServiceDesc(), &longrunningrpc::OperationsServiceDesc(),
          &ConfigServiceV2Desc(),  &LoggingServiceV2Desc(),
          &BillingServiceDesc(),   &MetricsServiceV2Desc()};
}

// The names must match the strings the descriptors store. An empty result means "no level", and
// the schema test derives the expected option bits from that emptiness.
std::string LevelName(int v) {
  switch (v) {
    case prototext::INTEGRITY: return "INTEGRITY";
    case prototext::PRIVACY_AND_INTEGRITY: return "PRIVACY_AND_INTEGRITY";
    case prototext::STRONG_PRIVACY_AND_INTEGRITY: return "STRONG_PRIVACY_AND_INTEGRITY";
    default: return "";  // NONE is what an absent option reads as
  }
}
// Same convention as LevelName: an empty string stands for an unset format and so contributes no
// bit to the expected OptionalFields.
std::string FormatName(int v) {
  return v == prototext::FENNICK_COMPRESSED ? "FENNICK_COMPRESSED" : "";
}

// Every method and stream of each descriptor is the schema's, in schema
// order, with the settings and bits the schema's method options give.
TEST(Descriptors, MatchTheSchemaFilesMethodOptions) {
  // The counts are written out by hand, so a method dropped from a descriptor is noticed. The
  // unary ones add up to 3 + 5 + 43 + 8 + 1 + 5 = 65, the total
  // EachCallsItsOperationAndKeepsItsResponse expects. A method added to a schema needs both
  // numbers changed.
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
    // The generated pool knows the schema files linked into this binary and gives null for an
    // unknown name. The ASSERTs here and below stop the test before a null descriptor is used.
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
    // The schema may mix unary and streaming methods, while a descriptor keeps them in two lists,
    // so each list has its own index. A schema order of unary, stream, unary is compared with
    // Methods[0], Streams[0], Methods[1].
    size_t mi = 0, si = 0;
    for (int i = 0; i < s->method_count(); i++) {
      const pb::MethodDescriptor* m = s->method(i);
      SCOPED_TRACE(m->name());
      std::string level = LevelName(prototext::SecurityLevel(m));
      // Streaming in either direction puts a method in Streams; a method belongs in Methods when
      // neither side streams.
      if (!m->client_streaming() && !m->server_streaming()) {
        ASSERT_LT(mi, d.Methods.size());
        const rpc::MethodDesc& md = d.Methods[mi++];
        EXPECT_EQ(md.MethodName, m->name());
        EXPECT_EQ(md.PackageName, f->package());
        EXPECT_EQ(md.ArgumentType->GetDescriptor(), m->input_type());
        EXPECT_EQ(md.ResultType->GetDescriptor(), m->output_type());
        // A dynamic message could have the same descriptor as the generated class. Comparing the
        // address with the generated factory's prototype pins the compiled class itself, which the
        // handler's check of the request depends on.
        EXPECT_EQ(md.ArgumentType,
                  pb::MessageFactory::generated_factory()->GetPrototype(m->input_type()));
        EXPECT_TRUE(md.Handler);
        EXPECT_EQ(md.SecurityLevel, level);
        EXPECT_EQ(md.RequestFormat, FormatName(prototext::RequestFormat(m)));
        EXPECT_EQ(md.ResponseFormat, FormatName(prototext::ResponseFormat(m)));
        // The bits follow from the strings checked above. A method with just a security level
        // expects kMethodSecurityLevel alone, and one without these three options expects 0.
        int bits = (level.empty() ? 0 : rpc::kMethodSecurityLevel) |
                   (md.ResponseFormat.empty() ? 0 : rpc::kMethodResponseFormat) |
                   (md.RequestFormat.empty() ? 0 : rpc::kMethodRequestFormat);
        EXPECT_EQ(md.OptionalFields, bits);
      } else {
        // Checked before indexing, so a schema with more streams than the descriptor fails here
        // instead of reading past the list.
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
        // The legacy result type is expected exactly on the streams where the client sends a
        // single request. The two streams on which the client streams too must not have it.
        const bool legacy = prototext::LegacyResultType(m) == "zunderby.protobuf.Empty";
        EXPECT_EQ(legacy, !m->client_streaming());
        EXPECT_EQ(sd.LegacyResultType, legacy ? &pb::Empty::default_instance() : nullptr);
        // The two values differ by 1024 alone (1036 = 1024 + 12), so one extra bit goes with a set
        // LegacyResultType.
        EXPECT_EQ(sd.OptionalFields, legacy ? 1036 : 12);
      }
    }
  }
}

// A server of each service's internal shape whose every operation reports to
// one function.
using OpFn = std::function<platform::Error(std::string_view name, const platform::ContextPtr&,
                                           const pb::Message& req, pb::Message* resp)>;
// Turns one entry of a service's method list into an override that forwards to `fn`. For M =
// GetBucket the override calls fn("GetBucket", ctx, req, resp), so the reported name is spelled
// like the descriptor's MethodName. The trailing dots swallow further columns of an entry that the
// fakes do not need.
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
  // Used by the unary operations. The five stream operations below do not touch it, so a test of
  // streams may pass a null function; a unary call on such a fake would throw
  // std::bad_function_call.
  OpFn fn;
  ZB_LOGGING_SERVICE_V2_METHODS(ZB_X)
  // Each stream operation records its name and answers once through the
  // stream it was given, the one-request streams with an entry named after
  // the request's first resource.
  std::string streamed;
  platform::Error ReadLogEntries(const logv2::ReadLogEntriesRequest& req,
                                 LoggingServiceV2_ReadLogEntriesServer& s) override {
    streamed = "ReadLogEntries";
    // Index 0 is read without a check, so a test has to put at least one resource name into its
    // request. Returning the result of Send makes a failed send the operation's own error.
    return s.Send(Entry<logv2::ReadLogEntriesResponse>(req.resource_names(0)));
  }
  platform::Error ReadLogEntriesLegacy(const logv2::ReadLogEntriesRequest& req,
                                       LoggingServiceV2_ReadLogEntriesLegacyServer& s) override {
    streamed = "ReadLogEntriesLegacy";
    return s.Send(Entry<logv2::ReadLogEntriesResponse>(req.resource_names(0)));
  }
  platform::Error StreamingListLogEntries(
      LoggingServiceV2_StreamingListLogEntriesServer& s) override {
    streamed = "StreamingListLogEntries";
    return s.Send(logv2::StreamingListLogEntriesResponse());
  }
  platform::Error AggregateLogs(const logv2::AggregateLogsRequest&,
                                LoggingServiceV2_AggregateLogsServer& s) override {
    // This answer carries nothing from the request, so the recorded name is what shows that the
    // handler picked the right operation.
    streamed = "AggregateLogs";
    return s.Send(logv2::AggregateLogsResponse());
  }
  platform::Error TailLogEntries(LoggingServiceV2_TailLogEntriesServer& s) override {
    streamed = "TailLogEntries";
    return s.Send(logv2::TailLogEntriesResponse());
  }
  template <class R>
  static R Entry(const std::string& name) {
    R r;
    r.add_entries()->set_log_name(name);
    return r;
  }
};
#undef ZB_X

// Returns the concrete type and not a ServerRef, so a test can wrap the fake for a handler and
// still read fields such as `streamed` afterwards.
template <class F>
std::shared_ptr<F> Fake(OpFn fn) {
  auto f = std::make_shared<F>();
  f->fn = std::move(fn);
  return f;
}

// The server that serves `d`, reporting to `fn`.
rpcbind::ServerRef ServerFor(const rpc::ServiceDesc& d, OpFn fn) {
  // Descriptors are told apart by address, which works because each accessor returns a reference
  // to the same object on repeated calls.
  if (&d == &AnalyticsServiceDesc()) return Fake<FakeAnalytics>(fn);
  if (&d == &longrunningrpc::OperationsServiceDesc()) return Fake<FakeOperations>(fn);
  if (&d == &ConfigServiceV2Desc()) return Fake<FakeConfig>(fn);
  if (&d == &LoggingServiceV2Desc()) return Fake<FakeLogging>(fn);
  if (&d == &BillingServiceDesc()) return Fake<FakeBilling>(fn);
  // What remains is the metrics service. A further service added to AllDescs needs its own branch
  // above, or it would be served by the metrics fake.
  return Fake<FakeMetrics>(fn);
}

// A call with just what the unary handlers use here: the context they pass on, and an empty
// PayValue for the response. It has no connection and no encoded request, so nothing is sent. A
// fresh call per handler keeps an earlier response from being taken for the current one.
std::shared_ptr<rpc::Call> ServerCall() {
  auto c = std::make_shared<rpc::Call>();
  c->userCtx = platform::Background();
  return c;
}

// All 65 handlers: each calls its own operation with the call's context and
// the request itself, and gives a response of the method's result type.
TEST(UnaryHandlers, EachCallsItsOperationAndKeepsItsResponse) {
  // Counting guards against a loop that passes because it had nothing to walk, for instance over
  // an empty method list.
  int handlers = 0;
  for (rpc::ServiceDesc* d : AllDescs()) {
    for (const rpc::MethodDesc& m : d->Methods) {
      SCOPED_TRACE(d->ServiceName + "." + m.MethodName);
      handlers++;
      // New() on the prototype gives an empty message of the method's own generated class, owned
      // by the caller. It passes the handler's request check without the test naming the class.
      std::unique_ptr<pb::Message> req(m.ArgumentType->New());
      auto call = ServerCall();
      std::string called;
      const pb::Message* seenReq = nullptr;
      platform::ContextPtr seenCtx;
      // The fake writes into this iteration's locals by reference. That holds because the handler
      // calls the operation before it returns, and the server does not outlive the iteration.
      auto srv = ServerFor(*d, [&](std::string_view name, const platform::ContextPtr& ctx,
                                   const pb::Message& r, pb::Message*) {
        called = std::string(name);
        seenReq = &r;
        seenCtx = ctx;
        return platform::Error();
      });
      // An error converts to true, so EXPECT_FALSE means that the handler reported success.
      EXPECT_FALSE(m.Handler(rpcbind::Serve(srv), call.get(), req.get()));
      EXPECT_EQ(called, m.MethodName);
      // Compares addresses, so a handler that passed on an equal copy of the request would fail
      // here.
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
  // The operation fills its response before it fails. That shows the handler discards a response
  // it already holds, which an operation that wrote nothing could not show. The cast fits because
  // GetBucket's response is a LogBucket.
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
  // Each request type is shared by two methods with different results: the Async one gives an
  // Operation, the other a LogBucket. A handler that derived its response type from the request
  // would get one of each pair wrong.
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

// Does not override Operations, so it stands for an object that offers none of a service's
// operations.
struct NotAService : rpcbind::Server {};

TEST(UnaryHandlersDeathTest, MisuseEndsTheProcess) {
  // In this style gtest starts the test binary anew for the child process instead of merely
  // forking, which keeps death tests dependable when the process has other threads.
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
  // A null request has its own text, as there is no message type to name.
  EXPECT_DEATH(LoggingServiceV2_DeleteLog_Handler(rpcbind::Serve(srv), call.get(), nullptr),
               "request is nil");
  // With a fitting request the handler gets as far as the server. An empty std::any is reported as
  // <nil>, and the newline right after the interface name shows that no missing method is added to
  // the text.
  EXPECT_DEATH(LoggingServiceV2_DeleteLog_Handler(std::any(), call.get(), &right),
               "interface conversion: <nil> is not .*LoggingServiceV2Server\n");
  EXPECT_FALSE(called);
}

// A server without the interface: the text names the first operation (by
// name) of the interface that the server does not offer.
struct HalfAService : rpcbind::Server {
  // Offering the operation that comes first by name moves the report on to the next missing one,
  // which is DeleteLog.
  platform::Error AggregateLogs(const logv2::AggregateLogsRequest&,
                                LoggingServiceV2_AggregateLogsServer&) {
    return {};
  }
  const rpcbind::OperationTable* Operations() const override {
    // Static, so the pointer handed out stays valid after the call and the table is built once for
    // the class, not per object.
    static const rpcbind::OperationTable t =
        rpcbind::OperationTable().Add("AggregateLogs", &HalfAService::AggregateLogs);
    return &t;
  }
};

// A bare function carries no operation names, so it lacks the whole interface and is reported like
// NotAService, but with its signature in place of a type name.
platform::Error AFunction(const logv2::DeleteLogRequest&) { return {}; }

TEST(UnaryHandlersDeathTest, AServerWithoutTheInterfaceIsToldItsFirstMissingOperation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto call = ServerCall();
  const logv2::DeleteLogRequest del;
  const logv2::GetUsageByResourceTypeRequest usage;
  const ::zunderby::longrunning::CancelOperationRequest cancel;
  // The calls are stored here, not made, so that each one runs inside EXPECT_DEATH's child
  // process.
  struct Case {
    std::function<void()> run;
    std::string text;
  } cases[] = {
      {[&] {
         // The handler needs DeleteLog, yet the text names AggregateLogs: the server is checked
         // against the whole interface, and the first gap by name is reported.
         LoggingServiceV2_DeleteLog_Handler(rpcbind::Serve(std::make_shared<NotAService>()),
                                            call.get(), &del);
       },
       "interface conversion: \\*.*NotAService is not .*LoggingServiceV2Server: missing method "
       "AggregateLogs\n"},
      {[&] {
         LoggingServiceV2_DeleteLog_Handler(rpcbind::Serve(std::make_shared<HalfAService>()),
                                            call.get(), &del);
       },
       "interface conversion: \\*.*HalfAService is not .*LoggingServiceV2Server: missing method "
       "DeleteLog\n"},
      {[&] { LoggingServiceV2_DeleteLog_Handler(rpcbind::Function(&AFunction), call.get(), &del); },
       "interface conversion: func\\(.*DeleteLogRequest\\) error is not "
       ".*LoggingServiceV2Server: missing method AggregateLogs\n"},
      {[&] {
         // The same check in two other services. BillingService has a single method, so that is
         // the one named; for Operations it is CancelOperation, the first of its five by name.
         BillingService_GetUsageByResourceType_Handler(
             rpcbind::Serve(std::make_shared<NotAService>()), call.get(), &usage);
       },
       "is not .*BillingServiceServer: missing method GetUsageByResourceType\n"},
      {[&] {
         longrunningrpc::Operations_CancelOperation_Handler(
             rpcbind::Serve(std::make_shared<NotAService>()), call.get(), &cancel);
       },
       "is not .*OperationsServer: missing method CancelOperation\n"},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.run(), c.text);
}

// --- Stream handlers ---------------------------------------------------------------

using ::rpc::StreamHeader;

// One frame the server stream sent to its peer.
struct sentFrame {
  StreamHeader hdr;
  // Kept apart from `pay` because a message without set fields serializes to zero bytes. An empty
  // string alone could not tell such a message from a frame that carries none.
  bool hasPayload = false;
  std::string pay;
};

// The client's end of the connection: it records what the server sent.
class fakePeer {
 public:
  void add(sentFrame f) {
    // Frames can arrive while the test thread is in wait, so the list is changed under the lock
    // and the waiter is woken for every frame.
    std::lock_guard<std::mutex> l(mu_);
    frames_.push_back(std::move(f));
    cv_.notify_all();
  }
  // Waits (bounded) until `n` frames have arrived and returns them all.
  std::vector<sentFrame> wait(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    // After ten seconds this goes on with whatever has arrived, and it may also find more than `n`
    // frames. Callers therefore check the size before they index. The result is a copy made under
    // the lock, so later frames do not change it.
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return frames_.size() >= n; });
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sentFrame> frames_;
};

// There is no real connection in these tests: streamCall passes the address of its fakePeer as a
// conn pointer, and this undoes that cast. The pointer is a mere handle and must not be used as an
// rpc::conn, which is why the operations on it are replaced below.
fakePeer* ofConn(rpc::conn* c) { return reinterpret_cast<fakePeer*>(c); }

void InstallFakeServerConn() {
  // The operations are set for the whole process, and each streamCall asks for them, so the
  // installation runs once.
  static std::once_flag once;
  std::call_once(once, [] {
    rpc::serverConnOps ops;
    ops.takeVersionUnsent = [](rpc::conn*) { return false; };
    ops.sendResponseExtensionsOnAbortedStream = [](rpc::conn*) { return true; };
    ops.writeRPC = [](rpc::conn* c, rpc::Message*, ::RPC_Response* h, const pb::Message*,
                      std::optional<std::string_view> pay, const rpc::Call&, bool) {
      // The header and the payload are copied, since the test reads them long after this call,
      // when the view `pay` may no longer be valid.
      sentFrame f;
      f.hdr = h->stream_header();
      f.hasPayload = pay.has_value();
      if (pay) f.pay = std::string(*pay);
      ofConn(c)->add(std::move(f));
      rpc::responseWrite r;
      r.n = 10;
      return r;
    };
    ops.String = [](rpc::conn*) { return std::string("fakeConn"); };
    rpc::SetServerConnOps(std::move(ops));
  });
}

// Builds a frame as if read from the wire: a buffer of exactly the payload's size, with `pay`
// covering it all. An empty string gives the empty payload of a control frame.
rpc::Message* Frame(const std::string& pay) {
  rpc::Message* m = rpc::msgalloc(pay.size());
  // memcpy must not be given a null pointer even for zero bytes, and an empty buffer may have one.
  if (!pay.empty()) std::memcpy(m->buf.data(), pay.data(), pay.size());
  m->pay = m->buf.span();
  return m;
}

const rpc::StreamDesc& StreamNamed(std::string_view name) {
  for (const rpc::StreamDesc& sd : LoggingServiceV2Desc().Streams) {
    if (sd.StreamName == name) return sd;
  }
  // ADD_FAILURE marks the test failed but does not stop it. Returning some existing stream keeps
  // the reference valid until the test ends.
  ADD_FAILURE() << "no stream " << name;
  return LoggingServiceV2Desc().Streams[0];
}

// The server side of one call of a LoggingServiceV2 stream, made from the
// registered descriptor and opened by the client; the test plays the
// client by handing the stream what the client sent.
class streamCall {
 public:
  // The token arguments are the initial grants in the opening frame. `serverTokens` limits what
  // the server may send: with 20, SendQuota starts at 20. The default of -1 lets the other tests
  // send without running into a limit.
  explicit streamCall(std::string_view name, int64_t clientTokens = -1, int64_t serverTokens = -1)
      : sd(StreamNamed(name)) {
    InstallFakeServerConn();
    // The call is filled in by hand because no dispatcher runs here. Its fields and the connection
    // handle are set before newServerStream gets the call.
    call = std::make_shared<rpc::Call>();
    call->ClientInit(nullptr, platform::Background());
    call->service = "LoggingServiceV2";
    call->methodName = std::string(name);
    call->id = 0x42;
    call->req = std::make_shared<::RPC_Request>();
    call->req->set_method("/LoggingServiceV2." + std::string(name));
    call->conn = reinterpret_cast<rpc::conn*>(&peer);
    call->atomicStarted = 1;
    s = rpc::newServerStream(call.get(), &sd);
    s->setServerReady();
    StreamHeader open;
    // The opening frame takes sequence 0, so `seq_` starts at 1 for what the client sends next.
    open.set_sequence(0);
    open.set_initial_client_tokens(clientTokens);
    open.set_initial_server_tokens(serverTokens);
    // Tokens then count bytes, not messages. IsQuotaBytes and the quota arithmetic in
    // TheCoreStreamOperationsReachTheStream rest on this.
    open.set_message_based_tokens(false);
    open.set_pure_control_message(true);
    s->recvIncoming(&open, Frame(""));
  }
  ~streamCall() {
    // serve runs just the handler and leaves the server's sending open, so without this abort the
    // wait below could last forever. After serveToTheEnd the sender has already ended and the
    // abort is skipped.
    if (!s->senderEnded()) s->Abort(platform::NewError("test over"));
    // The sender writes into `peer`, a member of this object, so it must have finished before the
    // members are destroyed.
    s->waitSenderDone();
  }

  // The client's next message; `last` also ends its sending side.
  void send(const pb::Message& m, bool last = false) {
    StreamHeader h = next();
    // With `last`, the end of data travels on the same frame as the payload, whereas closeSend
    // uses a separate frame without one. Tests use both forms.
    h.set_end_of_data(last);
    s->recvIncoming(&h, Frame(m.SerializeAsString()));
  }
  void closeSend() {
    StreamHeader h = next();
    h.set_end_of_data(true);
    // Marks the frame as carrying no message. The empty payload would otherwise be a valid
    // encoding of an empty request.
    h.set_pure_control_message(true);
    s->recvIncoming(&h, Frame(""));
  }
  void abort(const status::Status& st) {
    StreamHeader h = next();
    // Ends the whole stream, not just the client's sending side, and carries the status that later
    // receives report.
    h.set_end_of_stream(true);
    h.set_pure_control_message(true);
    status::ToProto(&st, h.mutable_status());
    s->recvIncoming(&h, Frame(""));
  }

  // The descriptor's handler, called as the server glue calls it.
  platform::Error serve(const std::any& impl) { return sd.Handler(call->Context(), impl, s.get()); }
  // The whole server side: the handler, then the end of the server's
  // sending; returns once the stream is done.
  void serveToTheEnd(const std::any& impl) { rpc::serverHandler(call.get(), sd.Handler, impl); }

  // The payloads of the first `n` frames sent, decoded as R (a frame
  // without payload gives an unset entry).
  template <class R>
  std::vector<std::optional<R>> responses(size_t n) {
    std::vector<std::optional<R>> out;
    // The result has one entry per recorded frame, so its size can differ from `n` just as in
    // wait. Tests compare the size first and then test an entry before reading through it.
    for (const sentFrame& f : peer.wait(n)) {
      if (!f.hasPayload) {
        out.emplace_back();
        continue;
      }
      R r;
      EXPECT_TRUE(r.ParseFromString(f.pay));
      out.emplace_back(std::move(r));
    }
    return out;
  }
  status::StatusPtr aborted() {
    // The stream may set its abort status from another thread, so it is read under the stream's
    // lock. An operation may call this while it runs, as long as it does not hold that lock
    // itself.
    std::lock_guard<std::mutex> l(s->mu);
    return s->abortStatus;
  }

  // Refers to the registered descriptor, not to a copy, so the handler and message types under
  // test are the ones the service registers.
  const rpc::StreamDesc& sd;
  // Declared before `call` and `s`, and therefore destroyed after them: the connection handle in
  // the call points here.
  fakePeer peer;
  rpc::CallRef call;
  rpc::streamRef s;

 private:
  StreamHeader next() {
    StreamHeader h;
    h.set_sequence(seq_++);
    return h;
  }
  int64_t seq_ = 1;
};

// Fits the request types that have a repeated resource_names field, here those of TailLogEntries,
// ReadLogEntries and AggregateLogs.
template <class Q>
Q Request(const std::string& resource) {
  Q q;
  q.add_resource_names(resource);
  return q;
}

// A server whose TailLogEntries sees its stream through `Iface`: it answers
// every request with an entry named after the request's first resource
// until the client stops.
template <class Iface>
struct TailServer : rpcbind::Server {
  // Kept so the test can compare the context seen through the stream with the call's own.
  platform::ContextPtr seenCtx;
  platform::Error TailLogEntries(Iface& s) {
    seenCtx = s.Context();
    for (;;) {
      auto r = s.Recv();
      // The client's end is the normal way out and becomes success; another receive error is
      // returned as it is. With requests for projects/a and projects/b, the loop sends two answers
      // and leaves on the third Recv.
      if (!r.ok()) return r.error() == platform::ErrEOF() ? platform::Error() : r.error();
      logv2::TailLogEntriesResponse resp;
      resp.add_entries()->set_log_name((*r)->resource_names(0));
      if (platform::Error err = s.Send(resp)) return err;
    }
  }
  const rpcbind::OperationTable* Operations() const override {
    // Each instantiation of the template has its own static table, so the entry refers to the
    // member function for that `Iface`.
    static const rpcbind::OperationTable t =
        rpcbind::OperationTable().Add("TailLogEntries", &TailServer::TailLogEntries);
    return &t;
  }
};

template <class Iface>
void ExpectTailServedThrough() {
  streamCall c("TailLogEntries");
  // Both requests are queued before the server runs, so the handler finds its input waiting and
  // the test needs no second thread for the client.
  c.send(Request<logv2::TailLogEntriesRequest>("projects/a"));
  c.send(Request<logv2::TailLogEntriesRequest>("projects/b"), /*last=*/true);
  auto srv = std::make_shared<TailServer<Iface>>();
  c.serveToTheEnd(rpcbind::Serve(srv));
  EXPECT_EQ(srv->seenCtx, c.call->Context());
  EXPECT_FALSE(c.aborted());
  // Two answers, then the end of data the server glue sends once the
  // operation has returned.
  auto got = c.responses<logv2::TailLogEntriesResponse>(3);
  ASSERT_EQ(got.size(), 3u);
  // The entries are optional; this stops the test before an unset one is dereferenced.
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(got[0]->entries(0).log_name(), "projects/a");
  EXPECT_EQ(got[1]->entries(0).log_name(), "projects/b");
  EXPECT_FALSE(got[2]);
  EXPECT_TRUE(c.peer.wait(3)[2].hdr.end_of_data());
}

TEST(StreamHandlers, TailLogEntriesIsServedAlikeThroughEachStreamInterface) {
  {
    SCOPED_TRACE("internal");
    ExpectTailServedThrough<LoggingServiceV2_TailLogEntriesServer>();
  }
  {
    SCOPED_TRACE("gRPC-shaped");
    ExpectTailServedThrough<GRPCLoggingServiceV2_TailLogEntriesServer>();
  }
  {
    SCOPED_TRACE("gRPC binding");
    ExpectTailServedThrough<loggingpb::LoggingServiceV2_TailLogEntriesServer>();
  }
  {
    SCOPED_TRACE("core stream");
    // The wrapper is a core stream too; an operation may take just that.
    struct CoreOnly : rpcbind::Server {
      platform::Error TailLogEntries(rpc::Stream& s) {
        logv2::TailLogEntriesRequest req;
        // RecvProto returns an error once the client's data has ended, which leaves the loop.
        // Requests are read and dropped until then.
        while (!s.RecvProto(&req)) {
        }
        return s.SendProto(logv2::TailLogEntriesResponse());
      }
      const rpcbind::OperationTable* Operations() const override {
        static const rpcbind::OperationTable t =
            rpcbind::OperationTable().Add("TailLogEntries", &CoreOnly::TailLogEntries);
        return &t;
      }
    };
    streamCall c("TailLogEntries");
    c.send(Request<logv2::TailLogEntriesRequest>("projects/a"), /*last=*/true);
    c.serveToTheEnd(rpcbind::Serve(std::make_shared<CoreOnly>()));
    // One answer and the end of data that serverHandler sends: two frames.
    EXPECT_EQ(c.responses<logv2::TailLogEntriesResponse>(2).size(), 2u);
  }
}

// The streams on which the client sends one request: each handler receives
// it and calls the operation of its own name with it (the two ReadLogEntries
// streams share their types, not their operation), whose answer goes out on
// the stream.
TEST(StreamHandlers, OneRequestStreamsCallTheOperationOfTheirName) {
  for (const char* name : {"ReadLogEntries", "ReadLogEntriesLegacy", "AggregateLogs"}) {
    SCOPED_TRACE(name);
    streamCall c(name);
    // The streams take different request classes, so the message is made from the descriptor's
    // prototype and filled by reflection through the field name they share.
    std::unique_ptr<pb::Message> req(c.sd.ClientMessageType->New());
    req->GetReflection()->AddString(
        req.get(), req->GetDescriptor()->FindFieldByName("resource_names"), "projects/p");
    c.send(*req, /*last=*/true);
    // No unary operation is called here, so the fake gets no function.
    auto srv = Fake<FakeLogging>(nullptr);
    // serve, unlike serveToTheEnd, sends no end of data, so the operation's answer is the single
    // frame expected below.
    EXPECT_FALSE(c.serve(rpcbind::Serve(srv)));
    EXPECT_EQ(srv->streamed, name);
    auto got = c.peer.wait(1);
    ASSERT_EQ(got.size(), 1u);
    std::unique_ptr<pb::Message> resp(c.sd.ServerMessageType->New());
    ASSERT_TRUE(resp->ParseFromString(got[0].pay));
    // FakeLogging answers AggregateLogs with an empty response, so there is no entry to look at.
    // The other two streams share ReadLogEntriesResponse, which makes the cast fit.
    if (std::string_view(name) != "AggregateLogs") {
      EXPECT_EQ(static_cast<logv2::ReadLogEntriesResponse&>(*resp).entries(0).log_name(),
                "projects/p");
    }
  }
}

// A recognizable error for operations to return after a good send. Getting it back from the
// handler shows that the operation ran to its end and that its result was passed on, which plain
// success would not show.
platform::Error Served() {
  static const platform::Error* e = new platform::Error(platform::NewError("served"));
  return *e;
}

// Not a template, so its address can be taken as it is. The death test below also matches its
// parameter types in the reported signature.
platform::Error ServeRead(const logv2::ReadLogEntriesRequest& req,
                          LoggingServiceV2_ReadLogEntriesServer& s) {
  logv2::ReadLogEntriesResponse r;
  r.add_entries()->set_log_name(req.resource_names(0));
  if (platform::Error err = s.Send(r)) return err;
  return Served();
}

// An operation that sees its stream through `Iface`: it answers with one
// entry named after the request's first resource.
template <class Iface>
platform::Error ReadThrough(const logv2::ReadLogEntriesRequest& req, Iface& s) {
  logv2::ReadLogEntriesResponse r;
  r.add_entries()->set_log_name(req.resource_names(0));
  if (platform::Error err = s.Send(r)) return err;
  return Served();
}

// A server whose operations of both ReadLogEntries names see their stream
// through `Iface`.
template <class Iface>
struct ReadServer : rpcbind::Server {
  // One member function, entered in the table under both names. An object is looked up by
  // operation name, while a bare function serves whichever stream its parameters fit.
  platform::Error Read(const logv2::ReadLogEntriesRequest& req, Iface& s) {
    return ReadThrough(req, s);
  }
  const rpcbind::OperationTable* Operations() const override {
    static const rpcbind::OperationTable t = rpcbind::OperationTable()
                                                 .Add("ReadLogEntries", &ReadServer::Read)
                                                 .Add("ReadLogEntriesLegacy", &ReadServer::Read);
    return &t;
  }
};

// ReadLogEntries and ReadLogEntriesLegacy have the same kind and types, so
// their stream interfaces have the same operations: whatever is written
// against one stream's interface serves its twin too.
TEST(StreamHandlers, TwinStreamsTakeEachOthersInterfaces) {
  // Nine servers, each run on both streams, make 18 calls. In many of them the operation is
  // written against the interface of the twin and not of the stream being served.
  const std::pair<std::string, std::any> servers[] = {
      {"internal", rpcbind::Function(&ReadThrough<LoggingServiceV2_ReadLogEntriesServer>)},
      {"internal legacy",
       rpcbind::Function(&ReadThrough<LoggingServiceV2_ReadLogEntriesLegacyServer>)},
      {"gRPC-shaped", rpcbind::Function(&ReadThrough<GRPCLoggingServiceV2_ReadLogEntriesServer>)},
      {"gRPC-shaped legacy",
       rpcbind::Function(&ReadThrough<GRPCLoggingServiceV2_ReadLogEntriesLegacyServer>)},
      {"gRPC binding",
       rpcbind::Function(&ReadThrough<loggingpb::LoggingServiceV2_ReadLogEntriesServer>)},
      {"gRPC binding legacy",
       rpcbind::Function(&ReadThrough<loggingpb::LoggingServiceV2_ReadLogEntriesLegacyServer>)},
      {"object, internal",
       rpcbind::Serve(std::make_shared<ReadServer<LoggingServiceV2_ReadLogEntriesServer>>())},
      {"object, internal legacy",
       rpcbind::Serve(std::make_shared<ReadServer<LoggingServiceV2_ReadLogEntriesLegacyServer>>())},
      {"object, gRPC binding",
       rpcbind::Serve(
           std::make_shared<ReadServer<loggingpb::LoggingServiceV2_ReadLogEntriesServer>>())},
  };
  for (const char* name : {"ReadLogEntries", "ReadLogEntriesLegacy"}) {
    for (const auto& [what, srv] : servers) {
      SCOPED_TRACE(std::string(name) + ", " + what);
      // A new stream for each pair, since a stream's single request is used up by one call.
      streamCall c(name);
      c.send(Request<logv2::ReadLogEntriesRequest>("projects/t"), /*last=*/true);
      EXPECT_EQ(c.serve(srv), Served());
      auto got = c.responses<logv2::ReadLogEntriesResponse>(1);
      ASSERT_EQ(got.size(), 1u);
      ASSERT_TRUE(got[0]);
      EXPECT_EQ(got[0]->entries(0).log_name(), "projects/t");
    }
  }
  // The stack's own stream is one base of the wrapper, not one per twin.
  streamCall c("ReadLogEntriesLegacy");
  c.send(Request<logv2::ReadLogEntriesRequest>("projects/s"), /*last=*/true);
  // The parameter is the base class itself, so the wrapper has to convert to it. C++ rejects such
  // a conversion when the base occurs more than once.
  EXPECT_EQ(
      c.serve(rpcbind::Function(std::function<platform::Error(const logv2::ReadLogEntriesRequest&,
                                                              rpcstack::ServerStream&)>(
          [](const logv2::ReadLogEntriesRequest& req, rpcstack::ServerStream& s) {
            logv2::ReadLogEntriesResponse r;
            r.add_entries()->set_log_name(req.resource_names(0));
            if (platform::Error err = s.SendMsg(r)) return err;
            return Served();
          }))),
      Served());
}

TEST(StreamHandlers, APlainFunctionServesAndItsErrorIsReturnedUnchanged) {
  streamCall c("ReadLogEntries");
  c.send(Request<logv2::ReadLogEntriesRequest>("projects/f"), /*last=*/true);
  // The function sends its answer and then fails. The answer must still reach the peer, and the
  // error must come back as it was.
  EXPECT_EQ(c.serve(rpcbind::Function(&ServeRead)), Served());
  auto got = c.responses<logv2::ReadLogEntriesResponse>(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->entries(0).log_name(), "projects/f");
}

// This and the two functions below each miss the expected shape in one way: a parameter too many,
// a pair as the result, and a result that is not an error.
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

// Has no operations at all. Its name is matched in the death test's text for a missing method.
struct NoTail : rpcbind::Server {};

// Before a one-request stream's server is looked at, its request must come
// in: when it cannot, the receive error is the handler's result, whether the
// server lacks the operation, is unfit, or is missing altogether.
TEST(StreamHandlers, AReceiveErrorComesBeforeTheServerIsLookedAt) {
  // Space, code and text are all compared below, so a handler that replaced the status with one of
  // its own would be noticed.
  const status::Status boom(rpcstatus::APPSpace(), 7, "boom");
  const std::pair<std::string, std::any> servers[] = {
      {"no such operation", rpcbind::Serve(std::make_shared<NoTail>())},
      {"unfit function", rpcbind::Function(&TooMany)},
      {"no server", std::any()},
  };
  for (const char* name : {"ReadLogEntries", "ReadLogEntriesLegacy", "AggregateLogs"}) {
    for (const auto& [what, srv] : servers) {
      SCOPED_TRACE(std::string(name) + ", " + what);
      {
        streamCall c(name);
        // The client closes without having sent its request, so the handler's receive meets the
        // end of the stream. The servers in the table would end the process if they were looked
        // at, so returning at all shows the order of the checks.
        c.closeSend();
        EXPECT_EQ(c.serve(srv), platform::ErrEOF());
      }
      {
        streamCall c(name);
        // The same with an abort: the client's own status comes back through the handler, not a
        // general receive error.
        c.abort(boom);
        status::StatusPtr st = status::FromError(c.serve(srv)).first;
        ASSERT_TRUE(st);
        EXPECT_EQ(st->space, rpcstatus::APPSpace());
        EXPECT_EQ(st->code, 7);
        EXPECT_EQ(st->msg, "boom");
      }
    }
  }
}

// A server whose TailLogEntries takes the stream of another method.
struct WrongStream : rpcbind::Server {
  // The operation is found by its name and then refused for its parameter, so the text gives the
  // server's type without the "neither a function" part that a missing method gets.
  platform::Error TailLogEntries(LoggingServiceV2_ReadLogEntriesServer&) { return {}; }
  const rpcbind::OperationTable* Operations() const override {
    static const rpcbind::OperationTable t =
        rpcbind::OperationTable().Add("TailLogEntries", &WrongStream::TailLogEntries);
    return &t;
  }
};

struct NilRecvMsg : rpcbind::Server {
  platform::Error TailLogEntries(loggingpb::LoggingServiceV2_TailLogEntriesServer& s) {
    // This server fits its stream, so the handler does call it. The process ends in RecvMsg, which
    // has no message to decode into.
    return s.RecvMsg(nullptr);
  }
  const rpcbind::OperationTable* Operations() const override {
    static const rpcbind::OperationTable t =
        rpcbind::OperationTable().Add("TailLogEntries", &NilRecvMsg::TailLogEntries);
    return &t;
  }
};

TEST(StreamHandlersDeathTest, UnfitServersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // ReadLogEntries' function for AggregateLogs: its request parameter cannot
  // take the AggregateLogsRequest the handler has received.
  {
    streamCall c("AggregateLogs");
    // The request has to be there: without it the handler would return the receive error before it
    // looked at the function.
    c.send(Request<logv2::AggregateLogsRequest>("projects/p"), /*last=*/true);
    EXPECT_DEATH(c.serve(rpcbind::Function(&ServeRead)),
                 "invalid server type func\\(.*ReadLogEntriesRequest, "
                 ".*LoggingServiceV2_ReadLogEntriesServer\\) error\n");
  }
  for (const auto& fn : {rpcbind::Function(&TooMany), rpcbind::Function(&TwoResults),
                         rpcbind::Function(&NotAnError)}) {
    // All three take a ReadLogEntriesRequest first, so what is refused is the rest of the
    // signature. The pattern leaves the result type open because it differs between them.
    streamCall c("ReadLogEntries");
    c.send(Request<logv2::ReadLogEntriesRequest>("projects/p"), /*last=*/true);
    EXPECT_DEATH(c.serve(fn), "invalid server type func\\([^\n]*\\)[^\n:]*\n");
  }
  {
    // No request is queued, as this handler looks at its server without receiving one first. One
    // stream is enough for the four cases, because each death happens in a child process and
    // leaves this process's stream as it was.
    streamCall c("TailLogEntries");
    EXPECT_DEATH(c.serve(rpcbind::Serve(std::make_shared<NoTail>())),
                 "invalid server type \\*[^\n]*NoTail: neither a function, nor a type with a "
                 "\"TailLogEntries\" method");
    EXPECT_DEATH(c.serve(std::any()), "invalid server type <nil>: neither a function");
    EXPECT_DEATH(c.serve(rpcbind::Serve(std::make_shared<WrongStream>())),
                 "invalid server type \\*[^\n]*WrongStream\n");
    EXPECT_DEATH(c.serve(rpcbind::Serve(std::make_shared<NilRecvMsg>())),
                 "interface conversion: nil is not a protocol-buffer message");
  }
}

// What a server written for the gRPC stack does with metadata is dropped
// without a frame: its first message is the stream's first frame.
TEST(StreamWrappers, HeaderOperationsSendNothing) {
  struct HeaderServer : rpcbind::Server {
    platform::Error TailLogEntries(loggingpb::LoggingServiceV2_TailLogEntriesServer& s) {
      const rpcstack::Metadata md = {{"x-trace", {"1"}}};
      EXPECT_FALSE(s.SetHeader(md));
      // The three metadata operations are accepted: the first two report success, although nothing
      // goes out.
      EXPECT_FALSE(s.SendHeader(md));
      s.SetTrailer(md);
      logv2::TailLogEntriesResponse resp;
      resp.add_entries()->set_log_name("after the headers");
      return s.SendMsg(resp);
    }
    const rpcbind::OperationTable* Operations() const override {
      static const rpcbind::OperationTable t =
          rpcbind::OperationTable().Add("TailLogEntries", &HeaderServer::TailLogEntries);
      return &t;
    }
  };
  streamCall c("TailLogEntries");
  // The client's side is already closed; this operation sends without reading, so it does not
  // matter to it.
  c.closeSend();
  c.serveToTheEnd(rpcbind::Serve(std::make_shared<HeaderServer>()));
  auto frames = c.peer.wait(2);
  ASSERT_EQ(frames.size(), 2u);  // the stream is done: nothing more comes
  // Sequence 0 on the message shows that nothing was sent before it. A frame for the headers would
  // have taken that number.
  EXPECT_EQ(frames[0].hdr.sequence(), 0);
  logv2::TailLogEntriesResponse got;
  ASSERT_TRUE(got.ParseFromString(frames[0].pay));
  EXPECT_EQ(got.entries(0).log_name(), "after the headers");
  EXPECT_TRUE(frames[1].hdr.end_of_data());
  EXPECT_FALSE(c.aborted());
}

// Recv, after the requests queued before the client's end: EOF once it
// closed, its abort status once it aborted, as often as asked.
TEST(StreamWrappers, RecvAfterTheClientsEnd) {
  struct RecvServer : rpcbind::Server {
    std::vector<std::string> got;
    std::vector<platform::Error> errs;
    platform::Error TailLogEntries(GRPCLoggingServiceV2_TailLogEntriesServer& s) {
      // One request is queued, so three reads give one message and two errors. The second error
      // shows that the end is reported again and not just once.
      for (int i = 0; i < 3; i++) {
        auto r = s.Recv();
        if (r.ok()) {
          got.push_back((*r)->resource_names(0));
        } else {
          errs.push_back(r.error());
        }
      }
      return {};
    }
    const rpcbind::OperationTable* Operations() const override {
      static const rpcbind::OperationTable t =
          rpcbind::OperationTable().Add("TailLogEntries", &RecvServer::TailLogEntries);
      return &t;
    }
  };
  {
    streamCall c("TailLogEntries");
    c.send(Request<logv2::TailLogEntriesRequest>("projects/a"));
    c.closeSend();
    auto srv = std::make_shared<RecvServer>();
    // The operation keeps the receive errors to itself and returns success, so the handler
    // succeeds although the stream has ended.
    ASSERT_FALSE(c.serve(rpcbind::Serve(srv)));
    EXPECT_EQ(srv->got, std::vector<std::string>{"projects/a"});
    ASSERT_EQ(srv->errs.size(), 2u);
    for (const auto& e : srv->errs) EXPECT_EQ(e, platform::ErrEOF());
  }
  {
    streamCall c("TailLogEntries");
    c.send(Request<logv2::TailLogEntriesRequest>("projects/a"));
    // The abort arrives after the queued request but before the first Recv. The request must still
    // be delivered, and the status comes after it.
    c.abort(status::Status(rpcstatus::APPSpace(), 7, "boom"));
    auto srv = std::make_shared<RecvServer>();
    ASSERT_FALSE(c.serve(rpcbind::Serve(srv)));
    EXPECT_EQ(srv->got, std::vector<std::string>{"projects/a"});
    ASSERT_EQ(srv->errs.size(), 2u);
    for (const auto& e : srv->errs) {
      status::StatusPtr st = status::FromError(e).first;
      ASSERT_TRUE(st);
      EXPECT_EQ(st->code, 7);
      EXPECT_EQ(st->msg, "boom");
    }
  }
}

// The core stream's operations reach the call's stream: a non-blocking send
// without credit fails and leaves the stream open, where a blocking one of
// the same size could never go and aborts it; the wrapper's CloseSend ends
// the server's sending and its Abort the stream.
TEST(StreamWrappers, TheCoreStreamOperationsReachTheStream) {
  struct CoreOps : rpcbind::Server {
    // Each case supplies its own steps here. They run inside the operation, on the wrapper the
    // handler made.
    std::function<void(LoggingServiceV2_StreamingListLogEntriesServer&)> body;
    platform::Error StreamingListLogEntries(LoggingServiceV2_StreamingListLogEntriesServer& s) {
      body(s);
      return {};
    }
    const rpcbind::OperationTable* Operations() const override {
      static const rpcbind::OperationTable t = rpcbind::OperationTable().Add(
          "StreamingListLogEntries", &CoreOps::StreamingListLogEntries);
      return &t;
    }
  };
  logv2::StreamingListLogEntriesResponse big;
  big.add_entries()->set_log_name(std::string(40, 'x'));  // more than the grant of 20 bytes
  // Three of these have to fit into the grant of 20, so one may take at most 6 bytes.
  logv2::StreamingListLogEntriesResponse small;
  small.add_entries()->set_log_name("y");
  const int64_t smallLen = static_cast<int64_t>(small.ByteSizeLong());
  {
    streamCall c("StreamingListLogEntries", /*clientTokens=*/-1, /*serverTokens=*/20);
    auto srv = std::make_shared<CoreOps>();
    srv->body = [&](LoggingServiceV2_StreamingListLogEntriesServer& s) {
      EXPECT_TRUE(s.IsQuotaBytes());
      EXPECT_EQ(s.SendQuota(), std::make_pair(int64_t{20}, true));
      // The refusal must not cost anything: the stream stays open here, and the quota checked
      // further down shows that no tokens were taken.
      EXPECT_EQ(s.NonBlockingSend(big), rpc::Canned().errNotEnoughTokens);
      EXPECT_FALSE(c.aborted());
      EXPECT_FALSE(s.NonBlockingSend(small));
      EXPECT_FALSE(s.NonBlockingSendProto(small));
      EXPECT_FALSE(s.SendProto(small));
      // Three ways of sending the same message each cost its encoded size, so the quota drops from
      // 20 by 3 * smallLen. A charge for the refused `big` would show up here.
      EXPECT_EQ(s.SendQuota(), std::make_pair(20 - 3 * smallLen, true));
      EXPECT_FALSE(s.CloseSend());
      // After CloseSend the server's side is finished, so a send that would still fit the quota is
      // refused for a different reason than missing tokens.
      EXPECT_EQ(s.Send(small), rpc::Canned().errStreamClosed);
    };
    ASSERT_FALSE(c.serve(rpcbind::Serve(srv)));
    // Three messages and the end of data from CloseSend. The refused sends left no frame.
    auto frames = c.peer.wait(4);
    ASSERT_EQ(frames.size(), 4u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(frames[i].pay, small.SerializeAsString());
    EXPECT_TRUE(frames[3].hdr.end_of_data());
  }
  {
    streamCall c("StreamingListLogEntries", -1, 20);
    auto srv = std::make_shared<CoreOps>();
    srv->body = [&](LoggingServiceV2_StreamingListLogEntriesServer& s) {
      // The operation drops this error and returns success, so the handler succeeds below. That
      // the stream was aborted shows in its status alone.
      EXPECT_EQ(s.Send(big), rpc::Canned().errNotEnoughTokens);
    };
    ASSERT_FALSE(c.serve(rpcbind::Serve(srv)));
    status::StatusPtr st = c.aborted();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->msg, "stream aborted: not enough tokens");
  }
  {
    streamCall c("StreamingListLogEntries");
    auto srv = std::make_shared<CoreOps>();
    srv->body = [&](LoggingServiceV2_StreamingListLogEntriesServer& s) {
      s.Abort(platform::NewError("given up"));
      // The client has sent nothing and has not closed. Recv must still return, with the status of
      // the server's own abort, instead of waiting for a message.
      auto r = s.Recv();
      // ASSERT returns from the enclosing function without a value, which works here because
      // `body` returns void. It leaves the lambda, not the test.
      ASSERT_FALSE(r.ok());
      status::StatusPtr st = status::FromError(r.error()).first;
      ASSERT_TRUE(st);
      EXPECT_EQ(st->msg, "stream aborted: given up");
    };
    ASSERT_FALSE(c.serve(rpcbind::Serve(srv)));
    ASSERT_TRUE(c.aborted());
    // The status keeps the text given to Abort behind the prefix "stream aborted: ", the same text
    // Recv reported inside the operation.
    EXPECT_EQ(c.aborted()->msg, "stream aborted: given up");
  }
}

}  // namespace
}  // namespace zb::loggingrpc
