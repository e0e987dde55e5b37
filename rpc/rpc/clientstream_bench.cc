// A bidirectional echo stream on loopback between this process and a server
// process: our stream (Client::NewStream, tokens counting bytes) without
// security and with the loopback_test protocol at PRIVACY_AND_INTEGRITY
// against the test server process, beside gRPC C++ written straight on its
// callback API (grpcref_testutil.h: a pipelined stream, many messages in
// flight both ways) against the gRPC reference server in a process of its
// own, and, as a second line, this project's gRPC port against the test
// server's port-served stream echo. Each round opens a stream, sends its
// messages, closes and reads every echo. The stacks run in turns, round
// after round, so that a busy machine's drift touches them alike; the
// counters are messages and MB per second of each, CPU time per message of
// client and server process together, the ratios of ours to the gRPC
// reference and the machine's load average.
#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "platform/net.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/stream.h"
#include "rpc/rpc/types.h"
#include "rpc/rpctesting/grpcref_testutil.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpc/rpctesting/testservice.h"
#include "rpc/rpctesting/teststream.h"
#include "rpctest/testservice.pb.h"
#include "testing/benchsmoke.h"

namespace zb::rpc {
namespace testservice = ::zb::rpctesting::testservice;
namespace teststream = ::zb::rpctesting::teststream;
namespace twoprocess = ::zb::rpctesting::twoprocess;
namespace grpcref = ::zb::rpctesting::grpcref;
namespace {

using namespace std::chrono_literals;

using twoprocess::Fail;

// Both directions' grant: room for a 64 KiB message and a few behind it.
constexpr int64_t kGrant = 1 << 20;

struct world {
  world()
      : server({"-grpcstream", platform::Sprintf("-streamgrant=%d", kGrant)}, ZB_RPC_TESTSERVER),
        ref(ZB_RPC_GRPCREF) {
    plain = std::make_unique<twoprocess::serviceClient>(server.addr, secState::NONE);
    secure =
        std::make_unique<twoprocess::serviceClient>(server.addr, secState::PRIVACY_AND_INTEGRITY);
    // The control session's "stats" line names the gRPC stream echo's port.
    const int portNumber = twoprocess::controlSession(server.addr).Count("grpcstream_port");
    if (portNumber == 0) Fail("the server serves no gRPC stream echo: " + server.Stderr());
    auto g = rpcstack::Channel::Dial(platform::Sprintf("127.0.0.1:%d", portNumber),
                                     grpc::InsecureChannelCredentials());
    if (!g.ok()) Fail(g.error().message());
    port = *g;
    reference = grpcref::Channels(ref.addr, 1);
  }

  // The client asks for what its descriptor says: the same grant as the
  // server's, set before the descriptors are copied.
  bool grantSet = [] {
    testservice::Register();
    teststream::SetByteGrant(kGrant);
    return true;
  }();
  twoprocess::serverProcess server;
  twoprocess::grpcRefProcess ref;
  std::unique_ptr<twoprocess::serviceClient> plain, secure;
  std::shared_ptr<rpcstack::Channel> port;
  std::vector<std::shared_ptr<grpc::Channel>> reference;
};

world& W() {
  static world* w = new world;
  return *w;
}

// Echoes received so far; a run that stops receiving them fails with what
// the server said.
std::atomic<int64_t> g_echoes{0};

void Watch() { twoprocess::WatchProgress(g_echoes, "echo came", W().server); }

// One stream of `n` messages: the wall time from the first send to the end.
using round = std::function<double(const rpctest::StreamRequest&, int n)>;

round Ours(Client* c) {
  return [c](const rpctest::StreamRequest& q, int n) {
    const auto start = std::chrono::steady_clock::now();
    auto [s, err] = c->NewStream(
        platform::Background(), "/TestService." + std::string(teststream::kEchoBytes), nullptr, {});
    if (err) Fail("stream: " + err.message());
    std::thread writer([&, s = s] {
      for (int i = 0; i < n; ++i) {
        if (platform::Error e = s->SendProto(q)) Fail("send: " + e.message());
      }
      if (platform::Error e = s->CloseSend()) Fail("close: " + e.message());
    });
    rpctest::StreamResponse r;
    for (int i = 0; i < n; ++i) {
      if (platform::Error e = s->RecvProto(&r)) Fail("recv: " + e.message());
      if (r.data().size() != q.data().size()) Fail("short echo");
      g_echoes.fetch_add(1, std::memory_order_relaxed);
    }
    // The handler's note, then the end.
    platform::Error e;
    while (!(e = s->RecvProto(&r))) {
    }
    if (e != platform::ErrEOF()) Fail("end: " + e.message());
    writer.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
}

// The reference: writes started from the last one's completion, reads from
// the last read's, on gRPC's callback threads.
round Reference(grpc::Channel* ch) {
  return [ch](const rpctest::StreamRequest& q, int n) {
    const auto start = std::chrono::steady_clock::now();
    grpcref::chatLoad load(ch, q, n, &g_echoes);
    load.Run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
}

round Port(const std::shared_ptr<rpcstack::Channel>& ch) {
  return [ch](const rpctest::StreamRequest& q, int n) {
    const auto start = std::chrono::steady_clock::now();
    rpcstack::ServiceDesc d = teststream::GRPCDesc();
    auto s = ch->NewStream(platform::Background(), d.streams[0], teststream::kGRPCChat, {});
    if (!s.ok()) Fail("grpc stream: " + s.error().message());
    std::thread writer([&] {
      for (int i = 0; i < n; ++i) {
        if (platform::Error e = (*s)->SendMsg(q)) Fail("grpc send: " + e.message());
      }
      if (platform::Error e = (*s)->CloseSend()) Fail("grpc close: " + e.message());
    });
    rpctest::StreamResponse r;
    for (int i = 0; i < n; ++i) {
      if (platform::Error e = (*s)->RecvMsg(&r)) Fail("grpc recv: " + e.message());
      if (r.data().size() != q.data().size()) Fail("short grpc echo");
      g_echoes.fetch_add(1, std::memory_order_relaxed);
    }
    if ((*s)->RecvMsg(&r) != platform::ErrEOF()) Fail("grpc end");
    writer.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
}

void BM_StreamEcho(benchmark::State& state) {
  world& w = W();
  static std::once_flag watching;
  std::call_once(watching, [] { std::thread(Watch).detach(); });
  const size_t bytes = static_cast<size_t>(state.range(0));
  rpctest::StreamRequest q;
  q.set_data(std::string(bytes, 'x'));
  // About 32 MB a round for big messages, 20000 messages for small ones.
  const int n =
      benchutil::Batch(static_cast<int>(std::clamp<size_t>((32u << 20) / bytes, 200, 20000)));
  struct stack {
    const char* name;
    round run;
    pid_t server;
    double seconds = 0, cpu = 0;
  } stacks[] = {
      {"ours_none", Ours(&w.plain->client), w.server.Pid()},
      {"ours_privacy", Ours(&w.secure->client), w.server.Pid()},
      {"grpc", Reference(w.reference[0].get()), w.ref.Pid()},
      {"grpc_port", Port(w.port), w.server.Pid()},
  };
  // Connections up and pools warm before anything counts.
  for (stack& s : stacks) s.run(q, std::min(n, 200));
  const pid_t self = ::getpid();
  for (auto _ : state) {
    double ours = 0;
    for (stack& s : stacks) {
      const double cpu0 = grpcref::ProcessCPU(self) + grpcref::ProcessCPU(s.server);
      const double t = s.run(q, n);
      s.cpu += grpcref::ProcessCPU(self) + grpcref::ProcessCPU(s.server) - cpu0;
      if (&s == &stacks[0]) ours = t;
      s.seconds += t;
    }
    state.SetIterationTime(ours);
  }
  const double msgs = static_cast<double>(state.iterations()) * n;
  for (const stack& s : stacks) {
    state.counters[std::string(s.name) + "_msgs_per_s"] = msgs / s.seconds;
    state.counters[std::string(s.name) + "_MB_per_s"] = msgs * bytes / s.seconds / 1e6;
    state.counters[std::string(s.name) + "_cpu_us"] = s.cpu / msgs * 1e6;
  }
  const double grpcRate = msgs / stacks[2].seconds;
  state.counters["none_vs_grpc"] = msgs / stacks[0].seconds / grpcRate;
  state.counters["privacy_vs_grpc"] = msgs / stacks[1].seconds / grpcRate;
  state.counters["cpu_vs_grpc"] = stacks[0].cpu / stacks[2].cpu;
  state.counters["load"] = grpcref::LoadAverage();
  state.SetItemsProcessed(static_cast<int64_t>(msgs));
  state.SetBytesProcessed(static_cast<int64_t>(msgs * bytes));
}
BENCHMARK(BM_StreamEcho)
    ->ArgName("bytes")
    ->Arg(100)
    ->Arg(4096)
    ->Arg(65536)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zb::rpc
