// Unary calls per second on loopback between this process and the test
// server process, for our client (InternalCall through a ClientConn) without
// security and with the loopback_test protocol at PRIVACY_AND_INTEGRITY, and
// for gRPC C++ against the same process's gRPC echo, without security and
// over TLS. Every benchmark runs the four stacks in turns, round after round,
// so that a busy machine's drift touches them alike; the counters are calls
// per second of each and the ratios of ours to gRPC without security.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/security/credentials.h>

#include "platform/fmt.h"
#include "platform/grpc/client.h"
#include "platform/os.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/types.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpc/rpctesting/testservice.h"
#include "rpctest/testservice.pb.h"
#include "testing/e2e/testca.h"

namespace zb::rpc {
namespace testservice = ::zb::rpctesting::testservice;
namespace testserverclient = ::zb::rpctesting::testserverclient;
namespace {

using namespace std::chrono_literals;

using testserverclient::Fail;

// The test server process with its gRPC echoes, and a client of each kind.
// Made once, from the first benchmark, on the main thread: the server ends
// with the thread that started it.
struct world {
  world() {
    auto ca = e2e::MakeCA("rpc bench root");
    if (!ca.ok()) Fail(ca.error().message());
    auto cert = e2e::MakeServerCert(*ca, {"localhost"});
    if (!cert.ok()) Fail(cert.error().message());
    const std::string certFile = server.dir + "/grpc.crt", keyFile = server.dir + "/grpc.key";
    if (platform::WriteFile(certFile, cert->cert_pem, 0600) ||
        platform::WriteFile(keyFile, cert->key_pem, 0600)) {
      Fail("cannot write the TLS files");
    }
    server.Start(ZB_RPC_TESTSERVER, {"-grpc", "-grpccert=" + certFile, "-grpckey=" + keyFile});

    plain = std::make_unique<testserverclient::serviceClient>(server.addr, secState::NONE);
    secure = std::make_unique<testserverclient::serviceClient>(server.addr,
                                                               secState::PRIVACY_AND_INTEGRITY);

    auto g = rpcstack::Channel::Dial(platform::Sprintf("127.0.0.1:%d", server.Port("grpc")),
                                     grpc::InsecureChannelCredentials());
    if (!g.ok()) Fail(g.error().message());
    grpcPlain = *g;
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = ca->cert_pem;
    auto t = rpcstack::Channel::Dial(platform::Sprintf("127.0.0.1:%d", server.Port("grpctls")),
                                     grpc::SslCredentials(tls));
    if (!t.ok()) Fail(t.error().message());
    grpcTLS = *t;
  }

  testserverclient::serverProcess server;
  std::unique_ptr<testserverclient::serviceClient> plain, secure;
  std::shared_ptr<rpcstack::Channel> grpcPlain, grpcTLS;
};

world& W() {
  static world* w = new world;
  return *w;
}

// Calls made so far; a run that stops making them fails with what the
// server said.
std::atomic<int64_t> g_calls{0};

void Watch() { testserverclient::WatchProgress(g_calls, "call ended", W().server); }

using caller = std::function<void(const rpctest::EchoRequest&, rpctest::EchoResponse*)>;

caller Ours(Client* c, const ServiceDesc* sd) {
  return [c, sd](const rpctest::EchoRequest& req, rpctest::EchoResponse* reply) {
    ClientCallDesc d;
    d.ServiceDesc = sd;
    // The wire form names the service by its short name.
    d.MethodName = "/TestService." + std::string(testservice::kEcho);
    d.Request = &req;
    d.Reply = reply;
    auto [call, err] = c->InternalCall(platform::Background(), d);
    if (err) Fail("call: " + err.message());
  };
}

caller GRPC(const std::shared_ptr<rpcstack::Channel>& ch) {
  return [ch](const rpctest::EchoRequest& req, rpctest::EchoResponse* reply) {
    platform::Error err =
        ch->Invoke(platform::Background(), "/rpctest.TestService/Echo", req, reply, {});
    if (err) Fail("grpc call: " + err.message());
  };
}

// `callers` threads making `n` calls each; the wall time of the whole.
double Round(const caller& call, int callers, int n, const std::string& text) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      rpctest::EchoRequest req;
      req.set_text(text);
      rpctest::EchoResponse reply;
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < n; ++i) {
        reply.Clear();
        call(req, &reply);
        if (reply.text().size() != text.size()) Fail("short echo");
        g_calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (ready.load() < callers) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (std::thread& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_UnaryEcho(benchmark::State& state) {
  world& w = W();
  static std::once_flag watching;
  std::call_once(watching, [] { std::thread(Watch).detach(); });
  const int callers = static_cast<int>(state.range(0));
  const std::string text(static_cast<size_t>(state.range(1)), 'x');
  const int n = std::max(50, 800 / callers);
  struct stack {
    const char* name;
    caller call;
    double seconds = 0;
  } stacks[] = {
      {"ours_none", Ours(&w.plain->client, w.plain->desc)},
      {"ours_privacy", Ours(&w.secure->client, w.secure->desc)},
      {"grpc_insecure", GRPC(w.grpcPlain)},
      {"grpc_tls", GRPC(w.grpcTLS)},
  };
  // Connections up and pools warm before anything counts.
  for (stack& s : stacks) Round(s.call, callers, 20, text);
  for (auto _ : state) {
    double ours = 0;
    for (stack& s : stacks) {
      const double t = Round(s.call, callers, n, text);
      if (&s == &stacks[0]) ours = t;
      s.seconds += t;
    }
    state.SetIterationTime(ours);
  }
  const double calls = static_cast<double>(state.iterations()) * callers * n;
  for (const stack& s : stacks) state.counters[std::string(s.name) + "_per_s"] = calls / s.seconds;
  const double grpcRate = calls / stacks[2].seconds;
  state.counters["none_vs_grpc"] = calls / stacks[0].seconds / grpcRate;
  state.counters["privacy_vs_grpc"] = calls / stacks[1].seconds / grpcRate;
  state.counters["grpc_tls_vs_grpc"] = calls / stacks[3].seconds / grpcRate;
  state.SetItemsProcessed(static_cast<int64_t>(calls));
}
// The single caller first, so that the world is made on the main thread.
BENCHMARK(BM_UnaryEcho)
    ->ArgNames({"callers", "bytes"})
    ->Args({1, 100})
    ->Args({1, 10240})
    ->Args({16, 100})
    ->Args({16, 10240})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zb::rpc
