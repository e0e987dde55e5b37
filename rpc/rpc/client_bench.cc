// Unary calls on loopback between this process and a server process: our
// client (InternalCall through one ClientConn, no security) against the test
// server process, beside gRPC C++ written straight on its callback API
// (grpcref_testutil.h: callers kept in flight on one channel, and on a pool
// of four channels) against the gRPC reference server in a process of its
// own, and, as a second line, this project's gRPC port (its client against
// the test server's port-served echo). Every benchmark runs the stacks in
// turns, round after round, so that a busy machine's drift touches them
// alike. Counters per stack: calls per second, CPU time per call of client
// and server process together, p50 and p99 latency; then ours over gRPC on
// one channel for each, and the machine's load average.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
#include "rpc/rpc/client.h"
#include "rpc/rpc/types.h"
#include "rpc/rpctesting/grpcref_testutil.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpc/rpctesting/testservice.h"
#include "rpctest/testservice.pb.h"
#include "testing/benchsmoke.h"

namespace zb::rpc {
namespace testservice = ::zb::rpctesting::testservice;
namespace twoprocess = ::zb::rpctesting::twoprocess;
namespace grpcref = ::zb::rpctesting::grpcref;
namespace {

using namespace std::chrono_literals;

using twoprocess::Fail;

// The server processes and a client of each kind. Made once, from the first
// benchmark, on the main thread: the servers end with the thread that
// started them.
struct world {
  world() : server({"-grpc"}, ZB_RPC_TESTSERVER), ref(ZB_RPC_GRPCREF) {
    plain = std::make_unique<twoprocess::serviceClient>(server.addr, secState::NONE);
    auto g = rpcstack::Channel::Dial(platform::Sprintf("127.0.0.1:%d", server.Port("grpc")),
                                     grpc::InsecureChannelCredentials());
    if (!g.ok()) Fail(g.error().message());
    port = *g;
    one = grpcref::Channels(ref.addr, 1);
    four = grpcref::Channels(ref.addr, 4);
  }

  twoprocess::serverProcess server;
  twoprocess::grpcRefProcess ref;
  std::unique_ptr<twoprocess::serviceClient> plain;
  std::shared_ptr<rpcstack::Channel> port;
  std::vector<std::shared_ptr<grpc::Channel>> one, four;
};

world& W() {
  static world* w = new world;
  return *w;
}

// Calls made so far; a run that stops making them fails with what the
// server said.
std::atomic<int64_t> g_calls{0};

void Watch() { twoprocess::WatchProgress(g_calls, "call ended", W().server); }

// One round: `callers` making `n` calls each; its latencies go to `lat`.
using roundFunc =
    std::function<void(int callers, int n, const std::string& text, std::vector<double>* lat)>;

// Blocking calls, one thread per caller.
roundFunc Threads(std::function<void(const rpctest::EchoRequest&, rpctest::EchoResponse*)> call) {
  return [call](int callers, int n, const std::string& text, std::vector<double>* lat) {
    // The callers sleep until all are made: spinning for the start would
    // count against the stack measured.
    std::mutex mu;
    std::condition_variable cv;
    int ready = 0;
    bool go = false;
    std::vector<std::vector<double>> lats(static_cast<size_t>(callers));
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        rpctest::EchoRequest req;
        req.set_text(text);
        rpctest::EchoResponse reply;
        std::vector<double>& mine = lats[static_cast<size_t>(t)];
        mine.reserve(static_cast<size_t>(n));
        {
          std::unique_lock<std::mutex> l(mu);
          ++ready;
          cv.notify_all();
          cv.wait(l, [&] { return go; });
        }
        for (int i = 0; i < n; ++i) {
          reply.Clear();
          const auto start = std::chrono::steady_clock::now();
          call(req, &reply);
          mine.push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          if (reply.text().size() != text.size()) Fail("short echo");
          g_calls.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return ready == callers; });
      go = true;
      cv.notify_all();
    }
    for (std::thread& t : threads) t.join();
    for (const auto& v : lats) lat->insert(lat->end(), v.begin(), v.end());
  };
}

roundFunc Ours(Client* c, const ServiceDesc* sd) {
  return Threads([c, sd](const rpctest::EchoRequest& req, rpctest::EchoResponse* reply) {
    ClientCallDesc d;
    d.ServiceDesc = sd;
    // The wire form names the service by its short name.
    d.MethodName = "/TestService." + std::string(testservice::kEcho);
    d.Request = &req;
    d.Reply = reply;
    auto [call, err] = c->InternalCall(platform::Background(), d);
    if (err) Fail("call: " + err.message());
  });
}

roundFunc Port(const std::shared_ptr<rpcstack::Channel>& ch) {
  return Threads([ch](const rpctest::EchoRequest& req, rpctest::EchoResponse* reply) {
    platform::Error err =
        ch->Invoke(platform::Background(), "/rpctest.TestService/Echo", req, reply, {});
    if (err) Fail("grpc port call: " + err.message());
  });
}

// gRPC's callback API: every caller's next call starts from the completion
// of its last.
roundFunc Reference(const std::vector<std::shared_ptr<grpc::Channel>>* channels) {
  return [channels](int callers, int n, const std::string& text, std::vector<double>* lat) {
    grpcref::unaryLoad load(*channels, callers, n, text, &g_calls);
    load.Run();
    load.Latencies(lat);
  };
}

void BM_UnaryEcho(benchmark::State& state) {
  world& w = W();
  static std::once_flag watching;
  std::call_once(watching, [] { std::thread(Watch).detach(); });
  const int callers = static_cast<int>(state.range(0));
  const std::string text(static_cast<size_t>(state.range(1)), 'x');
  // Rounds long enough for the processes' CPU clocks (ticks of 10 ms).
  // A token round in the once-over run.
  const int n = benchutil::Batch(std::max(50, (callers == 1 ? 3000 : 12000) / callers), 5);
  struct stack {
    const char* name;
    roundFunc run;
    pid_t server;
    double seconds = 0, cpu = 0;
    std::vector<double> lat;
  } stacks[] = {
      {"ours", Ours(&w.plain->client, w.plain->desc), w.server.Pid()},
      {"grpc_1ch", Reference(&w.one), w.ref.Pid()},
      {"grpc_4ch", Reference(&w.four), w.ref.Pid()},
      {"grpc_port", Port(w.port), w.server.Pid()},
  };
  // RPC_BENCH_STACK=<name> runs that stack alone, for a profiler.
  const char* only = std::getenv("RPC_BENCH_STACK");
  auto skip = [&](const stack& s) { return only != nullptr && std::string(only) != s.name; };
  // Connections up and pools warm before anything counts.
  for (stack& s : stacks) {
    if (skip(s)) continue;
    std::vector<double> lat;
    s.run(callers, std::max(benchutil::Batch(20, 2), n / 4), text, &lat);
  }
  const pid_t self = ::getpid();
  for (auto _ : state) {
    double ours = 0;
    for (stack& s : stacks) {
      if (skip(s)) continue;
      const double cpu0 = grpcref::ProcessCPU(self) + grpcref::ProcessCPU(s.server);
      const auto start = std::chrono::steady_clock::now();
      s.run(callers, n, text, &s.lat);
      const double t =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      s.cpu += grpcref::ProcessCPU(self) + grpcref::ProcessCPU(s.server) - cpu0;
      if (&s == &stacks[0]) ours = t;
      s.seconds += t;
    }
    state.SetIterationTime(ours);
  }
  const double calls = static_cast<double>(state.iterations()) * callers * n;
  struct figures {
    double rate, cpu, p50, p99;
  };
  std::vector<figures> f;
  for (stack& s : stacks) {
    f.push_back({calls / s.seconds, s.cpu / calls * 1e6, grpcref::Quantile(&s.lat, 0.5) * 1e6,
                 grpcref::Quantile(&s.lat, 0.99) * 1e6});
    const std::string name = s.name;
    state.counters[name + "_per_s"] = f.back().rate;
    state.counters[name + "_cpu_us"] = f.back().cpu;
    state.counters[name + "_p50_us"] = f.back().p50;
    state.counters[name + "_p99_us"] = f.back().p99;
  }
  state.counters["rate_vs_grpc"] = f[0].rate / f[1].rate;
  state.counters["rate_vs_grpc4"] = f[0].rate / f[2].rate;
  state.counters["cpu_vs_grpc"] = f[0].cpu / f[1].cpu;
  state.counters["p99_vs_grpc"] = f[0].p99 / f[1].p99;
  state.counters["load"] = grpcref::LoadAverage();
  state.SetItemsProcessed(static_cast<int64_t>(calls));
}
// The single caller first, so that the world is made on the main thread.
BENCHMARK(BM_UnaryEcho)
    ->ArgNames({"callers", "bytes"})
    ->Args({1, 100})
    ->Args({1, 10240})
    ->Args({4, 100})
    ->Args({16, 100})
    ->Args({64, 100})
    ->Args({64, 10240})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Threads of process `pid` now.
int ThreadsOf(pid_t pid) {
  const std::string status = platform::Sprintf("/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(status.c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  int n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

// What idle connections cost: `conns` connections of ours, each with one
// call made so that it is up, then 10 s of nothing; then as many gRPC
// channels beside them, and 10 s more. Counters: the share of one core
// each process spent in its idle time and the threads it runs (this
// process's gRPC figures carry our idle connections too).
void BM_IdleConnections(benchmark::State& state) {
  world& w = W();
  const int conns = benchutil::Batch(static_cast<int>(state.range(0)), 4);
  const pid_t self = ::getpid();
  // The share of a core that `a` and `b` spent over 10 s.
  auto idle = [](pid_t a, pid_t b) {
    // Start-up work (dials, first calls) settles before the idle time counts.
    std::this_thread::sleep_for(benchutil::SmokeRun() ? 100ms : 2s);
    const double a0 = grpcref::ProcessCPU(a), b0 = grpcref::ProcessCPU(b);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(benchutil::SmokeRun() ? 200ms : 10s);
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::pair<double, double>((grpcref::ProcessCPU(a) - a0) / t * 100,
                                     (grpcref::ProcessCPU(b) - b0) / t * 100);
  };
  for (auto _ : state) {
    const int threads0 = ThreadsOf(self), serverThreads0 = ThreadsOf(w.server.Pid());
    std::vector<std::unique_ptr<twoprocess::serviceClient>> ours;
    for (int i = 0; i < conns; ++i) {
      ours.push_back(std::make_unique<twoprocess::serviceClient>(w.server.addr, secState::NONE));
      std::vector<double> lat;
      Ours(&ours.back()->client, ours.back()->desc)(1, 1, "idle", &lat);
    }
    auto [oursClient, oursServer] = idle(self, w.server.Pid());
    state.counters["ours_client_core_pct"] = oursClient;
    state.counters["ours_server_core_pct"] = oursServer;
    state.counters["ours_client_threads_added"] = ThreadsOf(self) - threads0;
    state.counters["ours_server_threads_added"] = ThreadsOf(w.server.Pid()) - serverThreads0;

    const int threads1 = ThreadsOf(self), refThreads0 = ThreadsOf(w.ref.Pid());
    std::vector<std::shared_ptr<grpc::Channel>> ref = grpcref::Channels(w.ref.addr, conns);
    for (auto& ch : ref) {
      std::vector<std::shared_ptr<grpc::Channel>> one{ch};
      grpcref::unaryLoad(one, 1, 1, "idle", &g_calls).Run();
    }
    auto [grpcClient, grpcServer] = idle(self, w.ref.Pid());
    state.counters["grpc_client_core_pct"] = grpcClient;
    state.counters["grpc_server_core_pct"] = grpcServer;
    state.counters["grpc_client_threads_added"] = ThreadsOf(self) - threads1;
    state.counters["grpc_server_threads_added"] = ThreadsOf(w.ref.Pid()) - refThreads0;
    state.SetIterationTime(24);
    // The connections stay: closing two thousand of them is not what is
    // measured, and the process ends after the benchmarks.
    for (auto& c : ours) (void)c.release();
    new std::vector<std::shared_ptr<grpc::Channel>>(std::move(ref));
  }
  state.counters["load"] = grpcref::LoadAverage();
}
// After the call benchmarks, so that their figures do not carry these
// connections' threads.
BENCHMARK(BM_IdleConnections)
    ->ArgName("conns")
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zb::rpc
