// The gRPC server side of the usage, configuration and metrics services:
// handler-map servers, renamed registration and the start-up hand-off, served
// on loopback through the RPC stack.
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include "api/zunderby/logging/v2/loggingpb/logging_billing_grpc.h"
#include "api/zunderby/logging/v2/loggingpb/logging_config_grpc.h"
#include "api/zunderby/logging/v2/loggingpb/logging_metrics_grpc.h"
#include "platform/grpc/client.h"
#include "platform/grpc/server.h"
#include "platform/grpc/status.h"
#include "platform/gzip.h"
#include "platform/prototext/codec.h"
#include "testing/capturing_registrar.h"

namespace zb::loggingpb {
namespace {

using platform::ContextPtr;
using platform::Error;
using rpcstack::Code;
using rpcstack::CodeOf;
using rpcstack::StatusFromError;
using namespace std::chrono_literals;

// What the tests need of one service, so every case runs on all three.
struct Admin {
  // The name with its package, used as the lookup key in the hand-off table and as the first part
  // of call paths.
  const char* full;
  const char* short_name;
  // The path under which the schema file is registered in the descriptor pool; default
  // descriptions carry the same string as their metadata.
  const char* path;
  // The expected method count, written out by hand so that a method missing from both schema and
  // description is still noticed.
  size_t methods;
  const rpcstack::ServiceDesc& (*desc)();
  // Takes the base Service pointer, so that the three typed registration functions fit one field.
  void (*register_renamed)(rpcstack::ServiceRegistrar&, std::shared_ptr<rpcstack::Service>,
                           std::string_view);
};

// Adapts a typed registration function to the common signature in Admin. Reg is a template
// argument, so each instantiation is an ordinary function whose address can be stored without any
// captured state.
template <class Iface,
          void (*Reg)(rpcstack::ServiceRegistrar&, std::shared_ptr<Iface>, std::string_view)>
void RegisterAs(rpcstack::ServiceRegistrar& r, std::shared_ptr<rpcstack::Service> srv,
                std::string_view name) {
  // The cast yields null for a server that does not implement Iface, so the caller has to pass one
  // that matches.
  Reg(r, std::dynamic_pointer_cast<Iface>(srv), name);
}

// The table is built on first use and never freed, so references to it stay valid until the
// process ends. Its order, billing, configuration, metrics, matters:
// MethodListsFollowTheSchemaTypes pairs its lists with it by index.
const std::vector<Admin>& Admins() {
  static const auto* v = new std::vector<Admin>{
      {kBillingServiceName, "BillingService", kBillingServiceProtoPath, 1,
       BillingServiceServiceDesc,
       RegisterAs<BillingServiceServer, RegisterBillingServiceServerWithServiceRenamed>},
      {kConfigServiceV2Name, "ConfigServiceV2", kConfigServiceV2ProtoPath, 43,
       ConfigServiceV2ServiceDesc,
       RegisterAs<ConfigServiceV2Server, RegisterConfigServiceV2ServerWithServiceRenamed>},
      {kMetricsServiceV2Name, "MetricsServiceV2", kMetricsServiceV2ProtoPath, 5,
       MetricsServiceV2ServiceDesc,
       RegisterAs<MetricsServiceV2Server, RegisterMetricsServiceV2ServerWithServiceRenamed>},
  };
  return *v;
}

// Finds the file by path, then the service by its short name within that file. The result is null
// if either is absent.
const google::protobuf::ServiceDescriptor* Schema(const Admin& a) {
  const auto* fd = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(a.path);
  return fd ? fd->FindServiceByName(a.short_name) : nullptr;
}

// A server on 127.0.0.1 and a channel to it.
class Loopback {
 public:
  // The server exists from construction but does not listen yet, which leaves room to register
  // services before Start.
  explicit Loopback(rpcstack::ServerOptions opts = {})
      : server(std::make_unique<rpcstack::Server>(std::move(opts))) {}
  // The client lets go of its channel before the server is stopped.
  ~Loopback() {
    channel.reset();
    server->Stop(100ms);
  }
  // ASSERT macros return from the enclosing function, which therefore has to be void. They leave
  // only Start, and channel is still null after such a return.
  void Start() {
    // With port 0 the system picks a free port, so tests running side by side do not compete for
    // one.
    auto port = server->Start("127.0.0.1:0", grpc::InsecureServerCredentials());
    ASSERT_TRUE(port.ok()) << port.error().message();
    auto ch = rpcstack::Channel::Dial("127.0.0.1:" + std::to_string(*port),
                                      grpc::InsecureChannelCredentials());
    ASSERT_TRUE(ch.ok());
    channel = *ch;
  }
  // Calls `path` with `req` and fills `resp`.
  Error Call(const std::string& path, const google::protobuf::Message& req,
             google::protobuf::Message* resp) {
    return channel->Invoke(platform::Background(), path, req, resp, {});
  }
  // For calls where only the status matters. An empty message is zero bytes on the wire, which
  // also parses as an empty request of the method's real type.
  Error Call(const std::string& path) {
    google::protobuf::Empty req, resp;
    return Call(path, req, &resp);
  }

  std::unique_ptr<rpcstack::Server> server;
  std::shared_ptr<rpcstack::Channel> channel;
};

// --- Start-up and the hand-off table ------------------------------------------

TEST(AdminStartupTest, DefaultDescriptionsFollowTheSchema) {
  for (const Admin& a : Admins()) {
    SCOPED_TRACE(a.full);
    const rpcstack::ServiceDesc& d = a.desc();
    EXPECT_EQ(d.service_name, a.full);
    // The pointer form of any_cast gives null for another type, where the value form on the next
    // line would throw. The default metadata is the plain schema path; renamed registration stores
    // compressed bytes instead.
    ASSERT_NE(std::any_cast<std::string>(&d.metadata), nullptr);
    EXPECT_EQ(std::any_cast<std::string>(d.metadata), a.path);
    EXPECT_TRUE(d.streams.empty());
    const auto* sd = Schema(a);
    ASSERT_NE(sd, nullptr);
    // Both sizes are fixed before the loop, which uses one index for the description and the
    // schema. The comparison by index also makes method order part of the check.
    ASSERT_EQ(d.methods.size(), a.methods);
    ASSERT_EQ(static_cast<size_t>(sd->method_count()), a.methods);
    for (int i = 0; i < sd->method_count(); ++i) {
      EXPECT_EQ(d.methods[i].method_name, sd->method(i)->name());
    }
  }
}

// The method lists the bindings are built from name each method's request
// and response type as the schema declares them, in schema order.
TEST(AdminStartupTest, MethodListsFollowTheSchemaTypes) {
  struct Row {
    std::string name, request, response;
  };
  // Turns a braced list into a vector, so that lists of different lengths fit in one array.
  auto rows = [](std::initializer_list<Row> r) { return std::vector<Row>(r); };
// Expands one entry of a method list into a Row: #M is the method name as text, and the full names
// come from the descriptors of the C++ types. The trailing comma separates the entries when the
// list macro repeats this for each method.
#define ZB_X(M, Req, Resp) Row{#M, Req::descriptor()->full_name(), Resp::descriptor()->full_name()},
  // The order has to match Admins(), since the loop below pairs the two by index.
  const std::vector<Row> lists[] = {
      rows({ZB_GRPC_BILLING_SERVICE_METHODS(ZB_X)}),
      rows({ZB_GRPC_CONFIG_SERVICE_V2_METHODS(ZB_X)}),
      rows({ZB_GRPC_METRICS_SERVICE_V2_METHODS(ZB_X)}),
  };
#undef ZB_X
  // Adding a service to only one of the two tables stops the test here, before lists[i] could run
  // past its end.
  ASSERT_EQ(std::size(lists), Admins().size());
  for (size_t i = 0; i < Admins().size(); ++i) {
    const Admin& a = Admins()[i];
    SCOPED_TRACE(a.full);
    const auto* sd = Schema(a);
    ASSERT_NE(sd, nullptr);
    ASSERT_EQ(lists[i].size(), static_cast<size_t>(sd->method_count()));
    for (int m = 0; m < sd->method_count(); ++m) {
      const Row& r = lists[i][static_cast<size_t>(m)];
      SCOPED_TRACE(r.name);
      EXPECT_EQ(r.name, sd->method(m)->name());
      EXPECT_EQ(r.request, sd->method(m)->input_type()->full_name());
      EXPECT_EQ(r.response, sd->method(m)->output_type()->full_name());
    }
  }
}

// Every method of a fresh handler-map server, made and registered through the
// hand-off table, answers 12 naming that method alone.
TEST(AdminStartupTest, HandOffServesFreshHandlerMapServers) {
  Loopback lb;
  for (const Admin& a : Admins()) {
    auto e = rpcstack::LookupUnimplementedService(a.full);
    ASSERT_TRUE(e) << a.full;
    // All three services go onto the same server, and before Start.
    e->register_default(*lb.server, e->make());
  }
  lb.Start();
  for (const Admin& a : Admins()) {
    for (const auto& m : a.desc().methods) {
      // The path is built from the full service name and the method, for example
      // "/zunderby.logging.v2.MetricsServiceV2/GetLogMetric". The empty request is enough, as no
      // function is there to read it.
      Error err = lb.Call("/" + std::string(a.full) + "/" + m.method_name);
      // Compares the whole status, because the code alone would not show which method answered.
      EXPECT_EQ(StatusFromError(err),
                rpcstack::Status(Code::kUnimplemented,
                                 "method \"" + m.method_name + "\" not implemented"))
          << a.full << "/" << m.method_name;
    }
  }
}

TEST(AdminStartupTest, RegistrationRefusesOtherServers) {
  // Has the base type that the hand-off functions accept but is not the generated server class, so
  // the mismatch can only be found at run time.
  struct Other : rpcstack::UnimplementedService {
    Error SetMethodHandler(std::string_view, std::any) override { return {}; }
  };
  for (const Admin& a : Admins()) {
    auto e = rpcstack::LookupUnimplementedService(a.full);
    ASSERT_TRUE(e);
    // The statement runs in a child process, so the server is created inside it and the test
    // itself survives the expected death. The text is matched against what the child writes to
    // stderr.
    EXPECT_DEATH(
        {
          rpcstack::Server srv;
          e->register_as(srv, std::make_shared<Other>(), "a.b.Svc");
        },
        std::string("is not an Unimplemented") + a.short_name + "Server");
  }
  // A handler-map server of another admin service is just as wrong.
  auto metrics = rpcstack::LookupUnimplementedService(kMetricsServiceV2Name);
  // Here the server is a genuine handler-map server, so the check has to tell the services apart
  // and not just recognize the kind of class.
  EXPECT_DEATH(
      {
        rpcstack::Server srv;
        metrics->register_default(srv, NewUnimplementedBillingServiceServer());
      },
      "is not an UnimplementedMetricsServiceV2Server");
}

// --- The handler-map server -----------------------------------------------------

logv2::LogMetric Metric(const std::string& name) {
  logv2::LogMetric m;
  m.set_name(name);
  return m;
}

// Builds a function whose reply shows two things: the name tells which stored function ran, and
// the description echoes the requested metric, proving that the request arrived. The name is
// captured by value because the function outlives this call.
GetLogMetricFunc Returning(const std::string& name) {
  return [name](ContextPtr,
                const logv2::GetLogMetricRequest& in) -> rpcstack::Owned<logv2::LogMetric> {
    auto m = std::make_unique<logv2::LogMetric>(Metric(name));
    m->set_description(in.metric_name());
    return m;
  };
}

TEST(HandlerMapServerTest, FunctionsServeTheirMethodOnly) {
  auto srv = std::make_shared<UnimplementedMetricsServiceV2Server>();
  // SetMethodHandler returns an Error that tests true on failure, so ASSERT_FALSE means the
  // function was accepted.
  ASSERT_FALSE(srv->SetMethodHandler("GetLogMetric", Returning("first")));
  ASSERT_FALSE(srv->SetMethodHandler(
      "DeleteLogMetric", DeleteLogMetricFunc([](ContextPtr, const logv2::DeleteLogMetricRequest&)
                                                 -> rpcstack::Owned<google::protobuf::Empty> {
        // A function reports failure by returning an error where the message would be.
        return rpcstack::NewStatusError(Code::kNotFound, "no metric m");
      })));
  Loopback lb;
  // Registers under the service's own name through the renaming function, so the paths below are
  // the usual ones.
  RegisterMetricsServiceV2ServerWithServiceRenamed(*lb.server, srv, kMetricsServiceV2Name);
  lb.Start();
  const std::string base = std::string("/") + kMetricsServiceV2Name + "/";

  logv2::GetLogMetricRequest req;
  req.set_metric_name("projects/p/metrics/m");
  logv2::LogMetric got;
  ASSERT_FALSE(lb.Call(base + "GetLogMetric", req, &got));
  EXPECT_EQ(got.name(), "first");
  EXPECT_EQ(got.description(), "projects/p/metrics/m");

  // A stored function's error reaches the client as it was.
  EXPECT_EQ(StatusFromError(lb.Call(base + "DeleteLogMetric")),
            rpcstack::Status(Code::kNotFound, "no metric m"));
  // These are the remaining three of the five methods; setting two functions must not affect them.
  for (const char* m : {"ListLogMetrics", "CreateLogMetric", "UpdateLogMetric"}) {
    EXPECT_EQ(CodeOf(lb.Call(base + m)), Code::kUnimplemented) << m;
  }

  // A later function replaces the earlier one, also while the server serves.
  ASSERT_FALSE(srv->SetMethodHandler("GetLogMetric", Returning("second")));
  // The running server shares srv with the test, so the new function takes effect on the next call
  // without another registration.
  ASSERT_FALSE(lb.Call(base + "GetLogMetric", req, &got));
  EXPECT_EQ(got.name(), "second");
}

// Two kinds of refusal are tested, an unknown method name and a function of the wrong type.
// Functions stored beforehand, "kept" and "async", then show that a refused call leaves the server
// unchanged.
TEST(HandlerMapServerTest, SetMethodHandlerRefusesUnknownNamesAndOtherTypes) {
  UnimplementedMetricsServiceV2Server metrics;
  ASSERT_FALSE(metrics.SetMethodHandler("GetLogMetric", Returning("kept")));
  // Names must match exactly: a different first letter, the full call path, an empty string and a
  // trailing space are each refused.
  for (const char* name : {"getLogMetric", "/zunderby.logging.v2.MetricsServiceV2/GetLogMetric", "",
                           "GetLogMetric "}) {
    Error err = metrics.SetMethodHandler(name, Returning("x"));
    // The message uses the service's short name and quotes the given name, which makes the empty
    // string and the trailing space visible.
    EXPECT_EQ(
        err.message(),
        std::string("Unknown method name for service \"MetricsServiceV2\": \"") + name + "\"");
  }

  UnimplementedConfigServiceV2Server config;
  // This function and the next take the same request type and differ only in the response, the
  // closest two handler types can come to each other.
  auto bucket = CreateBucketFunc(
      [](ContextPtr, const logv2::CreateBucketRequest&) -> rpcstack::Owned<logv2::LogBucket> {
        auto b = std::make_unique<logv2::LogBucket>();
        b->set_name("sync");
        return b;
      });
  auto async = CreateBucketAsyncFunc(
      [](ContextPtr,
         const logv2::CreateBucketRequest&) -> rpcstack::Owned<longrunningpb::Operation> {
        auto op = std::make_unique<longrunningpb::Operation>();
        op->set_name("async");
        return op;
      });
  // Stored before the refused calls, so that its survival can be checked afterwards.
  ASSERT_FALSE(config.SetMethodHandler("CreateBucketAsync", async));
  struct Case {
    const char* method;
    // An any remembers the exact type of the value put into it, which is what the refusal reports
    // as given.
    std::any fn;
    const char* given;
    const char* want;
  } cases[] = {
      // Same request, other response: still another type.
      {"CreateBucketAsync", bucket, "zb::loggingpb::CreateBucketFunc",
       "zb::loggingpb::CreateBucketAsyncFunc"},
      {"CreateBucket", async, "zb::loggingpb::CreateBucketAsyncFunc",
       "zb::loggingpb::CreateBucketFunc"},
      {"CreateBucketAsync", std::any(), "<empty>", "zb::loggingpb::CreateBucketAsyncFunc"},
      // Not a function at all.
      {"DeleteBucket", std::any(42), "int", "zb::loggingpb::DeleteBucketFunc"},
  };
  for (const auto& c : cases) {
    Error err = config.SetMethodHandler(c.method, c.fn);
    EXPECT_EQ(err.message(), std::string("Invalid handler type for method \"") + c.method +
                                 "\": " + c.given + ", want " + c.want);
  }
  // Nothing stored by the refusals: the earlier functions stay, the rest
  // answer 12.
  auto op = config.CreateBucketAsync(platform::Background(), {});
  // The call goes straight to the server object with an empty request; no RPC is involved.
  ASSERT_TRUE(op.ok());
  EXPECT_EQ((*op)->name(), "async");
  // CreateBucket was only ever offered a function of the wrong type, so it still has none.
  EXPECT_EQ(CodeOf(config.CreateBucket(platform::Background(), {}).error()), Code::kUnimplemented);
  auto m = metrics.GetLogMetric(platform::Background(), {});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->name(), "kept");

  // An empty function of the right type is stored and answers as none.
  ASSERT_FALSE(config.SetMethodHandler("CreateBucketAsync", CreateBucketAsyncFunc()));
  // The empty function replaced "async", so storing one takes a method back to its unimplemented
  // answer. An empty std::any, by contrast, was refused above because it has no type at all.
  EXPECT_EQ(StatusFromError(config.CreateBucketAsync(platform::Background(), {}).error()),
            rpcstack::Status(Code::kUnimplemented, "method \"CreateBucketAsync\" not implemented"));

  UnimplementedBillingServiceServer billing;
  // The name is checked before the type: the empty any would be refused too, but the message is
  // about the unknown method.
  EXPECT_EQ(billing.SetMethodHandler("GetUsage", std::any()).message(),
            "Unknown method name for service \"BillingService\": \"GetUsage\"");
}

// --- Registration under another name ------------------------------------------

using testutil::CapturingRegistrar;

TEST(RenamedRegistrationTest, SchemaFileDeclaresTheServiceUnderTheName) {
  for (const Admin& a : Admins()) {
    const std::string full = a.full;
    // The new name splits at its last dot. "a.b.Svc" gives package "a.b" and service "Svc", a name
    // without a dot has an empty package, and "a.b." leaves the service name empty.
    struct Case {
      std::string name, package, service;
    } cases[] = {
        {"a.b.Svc", "a.b", "Svc"},
        {full, "zunderby.logging.v2", a.short_name},
        {"Svc", "", "Svc"},
        {"a.b.", "a.b", ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(full + " as " + c.name);
      // Records what is registered instead of serving it, so the description can be inspected
      // without opening a port.
      CapturingRegistrar reg;
      auto e = rpcstack::LookupUnimplementedService(a.full);
      ASSERT_TRUE(e);
      auto srv = e->make();
      a.register_renamed(reg, srv, c.name);
      ASSERT_EQ(reg.descs.size(), 1u);
      const rpcstack::ServiceDesc& d = reg.descs[0];
      EXPECT_EQ(d.service_name, c.name);
      // The implementation is passed on as the same object, neither wrapped nor copied.
      EXPECT_EQ(reg.impls[0], srv);
      ASSERT_EQ(d.methods.size(), a.methods);
      // The metadata of a renamed service is a gzip-compressed, serialized FileDescriptorProto
      // held in a string, so it is unpacked in two steps before its fields are read.
      const std::string* gz = std::any_cast<std::string>(&d.metadata);
      ASSERT_NE(gz, nullptr);
      // The second argument is 1 << 20, or 1048576 bytes.
      auto raw = platform::GzipDecompress(*gz, 1 << 20);
      ASSERT_TRUE(raw.ok());
      google::protobuf::FileDescriptorProto fd;
      ASSERT_FALSE(prototext::Unmarshal(*raw, &fd));
      // For the first case of the metrics service this is
      // "rename-a.b.Svc-zunderby.logging.v2.MetricsServiceV2". Holding both names keeps the files
      // of different renamings distinct.
      EXPECT_EQ(fd.name(), "rename-" + c.name + "-" + full);
      // The package is set even when it is empty, as for "Svc"; comparing the value alone would
      // not show that.
      EXPECT_TRUE(fd.has_package());
      EXPECT_EQ(fd.package(), c.package);
      ASSERT_EQ(fd.dependency_size(), 1);
      // The request and response types stay declared in the original schema, so the file depends
      // on it and declares no messages of its own.
      EXPECT_EQ(fd.dependency(0), a.path);
      EXPECT_EQ(fd.syntax(), "proto3");
      EXPECT_EQ(fd.message_type_size(), 0);
      ASSERT_EQ(fd.service_size(), 1);
      // The expected service is the original one with nothing changed but its name. Comparing the
      // encoded bytes then covers method names, types and options together.
      google::protobuf::ServiceDescriptorProto want;
      Schema(a)->CopyTo(&want);
      want.set_name(c.service);
      EXPECT_EQ(fd.service(0).method_size(), static_cast<int>(a.methods));
      EXPECT_EQ(*prototext::Marshal(fd.service(0)), *prototext::Marshal(want));
    }
  }
}

TEST(RenamedRegistrationTest, ServesUnderEveryRegisteredName) {
  // The interceptor runs on the server's handler threads.
  std::mutex mu;
  std::vector<std::string> intercepted;
  // Copies the list under the lock, so that the comparisons work on a stable snapshot while
  // handler threads may still append.
  auto seen = [&] {
    std::lock_guard<std::mutex> l(mu);
    return intercepted;
  };
  rpcstack::ServerOptions opts;
  opts.unary_interceptor = [&](ContextPtr ctx, const google::protobuf::Message& req,
                               const rpcstack::UnaryServerInfo& info,
                               const rpcstack::UnaryHandler& next) {
    {
      // The inner block releases the lock before next runs, so the implementation is never called
      // with it held.
      std::lock_guard<std::mutex> l(mu);
      intercepted.push_back(info.full_method);
    }
    return next(ctx, req);
  };
  Loopback lb(std::move(opts));
  auto renamed = std::make_shared<UnimplementedMetricsServiceV2Server>();
  ASSERT_FALSE(renamed->SetMethodHandler("GetLogMetric", Returning("renamed")));
  auto own = std::make_shared<UnimplementedMetricsServiceV2Server>();
  ASSERT_FALSE(own->SetMethodHandler("GetLogMetric", Returning("own")));
  // The same service type is registered twice on one server, which works because the names differ.
  // Each registration has its own implementation, so a reply shows which one was reached.
  RegisterMetricsServiceV2ServerWithServiceRenamed(*lb.server, renamed, "a.b.Svc");
  rpcstack::LookupUnimplementedService(kMetricsServiceV2Name)->register_default(*lb.server, own);
  lb.Start();

  logv2::LogMetric got;
  ASSERT_FALSE(lb.Call("/a.b.Svc/GetLogMetric", logv2::GetLogMetricRequest(), &got));
  EXPECT_EQ(got.name(), "renamed");
  ASSERT_FALSE(lb.Call("/zunderby.logging.v2.MetricsServiceV2/GetLogMetric",
                       logv2::GetLogMetricRequest(), &got));
  EXPECT_EQ(got.name(), "own");
  // Each call is seen once, in call order, and full_method carries the name the client used, not
  // the schema's name for both.
  EXPECT_EQ(seen(),
            (std::vector<std::string>{"/a.b.Svc/GetLogMetric",
                                      "/zunderby.logging.v2.MetricsServiceV2/GetLogMetric"}));

  // A request that does not decode (a string field that is not UTF-8) gets
  // the decode error's status and reaches neither interceptor nor function.
  {
    // Starts from an empty list, so that any entry found later must come from the undecodable
    // request.
    std::lock_guard<std::mutex> l(mu);
    intercepted.clear();
  }
  google::protobuf::BytesValue bad;
  // BytesValue sends its bytes in field 1 with the same wire type as a string, so the client can
  // encode what a string field would not accept. The bytes ff and fe never occur in UTF-8.
  bad.set_value("\xff\xfe");
  Error err = lb.Call("/a.b.Svc/GetLogMetric", bad, &got);
  // The exact code is left open. Ruling out Unimplemented shows that the answer did not come from
  // a method without a function.
  EXPECT_NE(CodeOf(err), Code::kOK);
  EXPECT_NE(CodeOf(err), Code::kUnimplemented);
  EXPECT_TRUE(seen().empty());
}

TEST(RenamedRegistrationTest, SameNameTwiceStopsTheProcess) {
  // Sharing one implementation between the two registrations makes no difference; the repeated
  // name alone is fatal. The death happens in a child process, so the server is created inside the
  // statement.
  EXPECT_DEATH(
      {
        rpcstack::Server srv;
        auto impl = std::make_shared<UnimplementedConfigServiceV2Server>();
        RegisterConfigServiceV2ServerWithServiceRenamed(srv, impl, "a.b.Svc");
        RegisterConfigServiceV2ServerWithServiceRenamed(srv, impl, "a.b.Svc");
      },
      "duplicate service registration for \"a.b.Svc\"");
}

// --- The hooks -----------------------------------------------------------------

// A decode error returns before anything else runs; without an interceptor
// the implementation is called directly.
TEST(HookTest, DecodeErrorsStopBeforeInterceptorAndImplementation) {
  for (const Admin& a : Admins()) {
    // The handlers are called directly, without a server or a connection, so the decode step can
    // be replaced by a function that fails on demand.
    auto srv = rpcstack::LookupUnimplementedService(a.full)->make();
    int intercepted = 0;
    rpcstack::UnaryServerInterceptor ic = [&](ContextPtr ctx, const google::protobuf::Message& req,
                                              const rpcstack::UnaryServerInfo& info,
                                              const rpcstack::UnaryHandler& next) {
      ++intercepted;
      // The interceptor must be given the very object that the handler was called with.
      EXPECT_EQ(info.server, srv.get());
      return next(ctx, req);
    };
    const Error bad = platform::NewError("bad request");
    rpcstack::DecodeFunc fail = [&](google::protobuf::Message*) { return bad; };
    // Reports success without touching the message, so the implementation receives an empty
    // request.
    rpcstack::DecodeFunc ok = [](google::protobuf::Message*) { return Error(); };
    for (const auto& m : a.desc().methods) {
      // The error must come back unchanged, with an interceptor and, on the next line, without
      // one.
      EXPECT_EQ(m.handler(srv.get(), platform::Background(), fail, &ic).error(), bad);
      EXPECT_EQ(m.handler(srv.get(), platform::Background(), fail, nullptr).error(), bad);
      EXPECT_EQ(intercepted, 0) << m.method_name;
      // A null interceptor is allowed; the Unimplemented code shows that the call reached the
      // implementation, which has no functions set.
      EXPECT_EQ(CodeOf(m.handler(srv.get(), platform::Background(), ok, nullptr).error()),
                Code::kUnimplemented);
      EXPECT_EQ(CodeOf(m.handler(srv.get(), platform::Background(), ok, &ic).error()),
                Code::kUnimplemented);
      // Of the four calls only the last both decodes and has an interceptor, so the count is
      // exactly 1.
      EXPECT_EQ(intercepted, 1) << m.method_name;
      // Reset for the next method, whose first check expects 0.
      intercepted = 0;
    }
  }
}

}  // namespace
}  // namespace zb::loggingpb
