// Unary calls per second through a renamed registration whose server runs an
// interceptor, beside the same calls on a plain description that calls the
// implementation directly, both on loopback in the same run. The counter
// rate_vs_plain is the renamed rate over the plain rate.
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include "api/zunderby/logging/v2/loggingpb/logging_metrics_grpc.h"
#include "platform/grpc/client.h"
#include "platform/grpc/server.h"

namespace zb::loggingpb {
namespace {

using namespace std::chrono_literals;

// Both servers answer through this function, so its cost falls equally on the two sides of the
// ratio.
rpcstack::Owned<logv2::LogMetric> Answer(platform::ContextPtr,
                                         const logv2::GetLogMetricRequest& in) {
  auto m = std::make_unique<logv2::LogMetric>();
  m->set_name(in.metric_name());
  return m;
}

// Makes a new server on each call, so the renamed and the plain side share no implementation
// object.
std::shared_ptr<UnimplementedMetricsServiceV2Server> Impl() {
  auto srv = std::make_shared<UnimplementedMetricsServiceV2Server>();
  (void)srv->SetMethodHandler("GetLogMetric", GetLogMetricFunc(Answer));
  return srv;
}

// The reference: one method, decoded and called with no hook and no
// interceptor.
rpcstack::ServiceDesc PlainDesc() {
  rpcstack::ServiceDesc d;
  // The service name is the first part of the call path, "/bench.Plain/GetLogMetric".
  d.service_name = "bench.Plain";
  d.handler_type_name = "MetricsServiceV2Server";
  // True only for an implementation of the metrics interface, the condition under which the cast
  // in the handler below is not null.
  d.handler_type = [](const rpcstack::Service* s) {
    return dynamic_cast<const MetricsServiceV2Server*>(s) != nullptr;
  };
  d.methods.push_back(rpcstack::MethodDesc{
      "GetLogMetric",
      [](rpcstack::Service* srv, platform::ContextPtr ctx, const rpcstack::DecodeFunc& dec,
         const rpcstack::UnaryServerInterceptor*) -> platform::Result<rpcstack::MessagePtr> {
        // Decoding comes first, and its error returns before the implementation is called. The
        // interceptor parameter has no name because it is ignored.
        logv2::GetLogMetricRequest req;
        if (platform::Error err = dec(&req)) return err;
        auto out = dynamic_cast<MetricsServiceV2Server*>(srv)->GetLogMetric(std::move(ctx), req);
        if (!out.ok()) return out.error();
        return rpcstack::MessagePtr(std::move(*out));
      }});
  return d;
}

// A server with a client channel to it. Services are registered on server first, then Start opens
// the port and connects; Calls needs the channel that Start sets.
struct Served {
  explicit Served(rpcstack::ServerOptions opts) : server(std::move(opts)) {}
  void Start() {
    // Port 0 lets the system pick a free port, so the two servers cannot collide; the result holds
    // the port chosen.
    auto port = server.Start("127.0.0.1:0", grpc::InsecureServerCredentials());
    if (!port.ok()) std::abort();
    auto ch = rpcstack::Channel::Dial("127.0.0.1:" + std::to_string(*port),
                                      grpc::InsecureChannelCredentials());
    if (!ch.ok()) std::abort();
    channel = *ch;
  }
  // Makes n calls one after another and returns the elapsed seconds. The request is built before
  // the clock starts, and a failed call aborts, so an error can never pass for a fast reply.
  double Calls(const std::string& path, int n) {
    logv2::GetLogMetricRequest req;
    req.set_metric_name("projects/p/metrics/m");
    logv2::LogMetric resp;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (channel->Invoke(platform::Background(), path, req, &resp, {})) std::abort();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ~Served() {
    channel.reset();
    server.Stop(100ms);
  }
  rpcstack::Server server;
  std::shared_ptr<rpcstack::Channel> channel;
};

void BM_RenamedWithInterceptor(benchmark::State& state) {
  rpcstack::ServerOptions opts;
  opts.unary_interceptor = [](platform::ContextPtr ctx, const google::protobuf::Message& req,
                              const rpcstack::UnaryServerInfo& info,
                              const rpcstack::UnaryHandler& next) {
    // Keeps the compiler from dropping the read of the method name, the interceptor's only work
    // besides passing the call on.
    benchmark::DoNotOptimize(info.full_method.size());
    return next(std::move(ctx), req);
  };
  Served renamed(std::move(opts));
  RegisterMetricsServiceV2ServerWithServiceRenamed(renamed.server, Impl(), "bench.ops.Metrics");
  renamed.Start();
  Served plain{rpcstack::ServerOptions()};
  plain.server.RegisterService(PlainDesc(), Impl());
  plain.Start();
  // Warm both connections up before measuring.
  renamed.Calls("/bench.ops.Metrics/GetLogMetric", 50);
  plain.Calls("/bench.Plain/GetLogMetric", 50);

  const int n = static_cast<int>(state.range(0));
  double t_renamed = 0, t_plain = 0;
  for (auto _ : state) {
    // Alternating single calls keeps a busy machine's drift out of the ratio.
    double a = 0;
    // Only the renamed time goes into a, the time reported for the iteration; the plain time is
    // summed separately for the ratio.
    for (int i = 0; i < n; ++i) {
      a += renamed.Calls("/bench.ops.Metrics/GetLogMetric", 1);
      t_plain += plain.Calls("/bench.Plain/GetLogMetric", 1);
    }
    state.SetIterationTime(a);
    t_renamed += a;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  // Both sides make the same number of calls, so the ratio of rates is the inverse ratio of times:
  // 2 s plain against 2.5 s renamed gives 0.8.
  state.counters["rate_vs_plain"] = t_plain / t_renamed;
}
// Manual time is needed because each iteration also runs the plain calls, which the wall clock
// would include. The argument gives 500 call pairs per iteration.
BENCHMARK(BM_RenamedWithInterceptor)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zb::loggingpb
