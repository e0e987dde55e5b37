// Unary calls per second between this process and the test server process
// with every call hook of this process on (instrumentation, the request
// traces and the binary log) against instrumentation and the binary log off.
// Both run in turns, round after round, so that a busy machine's drift
// touches them alike; the counters are the rates of each and their ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "records/binarylog/binarylog.h"
#include "rpc/rpc/binarylog.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/types.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpc/rpctesting/testservice.h"
#include "rpctest/testservice.pb.h"
#include "testing/benchsmoke.h"
#include "testing/end_program.h"

namespace zb::rpc {
namespace testservice = ::zb::rpctesting::testservice;
namespace twoprocess = ::zb::rpctesting::twoprocess;
namespace {

using twoprocess::Fail;

// The binary log's files go to a directory of their own, removed at exit.
std::string& LogDir() {
  static auto* d = [] {
    std::string base = std::filesystem::temp_directory_path().string() + "/rpchooksXXXXXX";
    if (::mkdtemp(base.data()) == nullptr) Fail("mkdtemp");
    testutil::AtProgramEnd([] { std::filesystem::remove_all(LogDir()); });
    return new std::string(base);
  }();
  return *d;
}

// The test server process and one channel without security. Made once, from
// the first benchmark, on the main thread: the server ends with the thread
// that started it.
struct world {
  world() : server({}, ZB_RPC_TESTSERVER) {
    binarylog::BlogDirFlag()->store(LogDir());
    plain = std::make_unique<twoprocess::serviceClient>(server.addr, secState::NONE);
  }
  twoprocess::serverProcess server;
  std::unique_ptr<twoprocess::serviceClient> plain;
};

world& W() {
  static world* w = new world;
  return *w;
}

void Hooks(bool on) {
  enableInstrumentation().store(on);
  rpc_binarylog->store(on);
}

// `callers` threads making `n` calls each; the wall time of the whole.
double Round(int callers, int n, const std::string& text) {
  world& w = W();
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      rpctest::EchoRequest req;
      req.set_text(text);
      rpctest::EchoResponse reply;
      ClientCallDesc d;
      d.ServiceDesc = w.plain->desc;
      // The wire form names the service by its short name.
      d.MethodName = "/TestService." + std::string(testservice::kEcho);
      d.Request = &req;
      d.Reply = &reply;
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < n; ++i) {
        reply.Clear();
        auto [call, err] = w.plain->client.InternalCall(platform::Background(), d);
        if (err) Fail("call: " + err.message() + "; the server said: " + w.server.Stderr());
        if (reply.text().size() != text.size()) Fail("short echo");
      }
    });
  }
  while (ready.load() < callers) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (std::thread& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_UnaryWithHooks(benchmark::State& state) {
  W();
  const int callers = static_cast<int>(state.range(0));
  const std::string text(static_cast<size_t>(state.range(1)), 'x');
  const int n = benchutil::Batch(std::max(50, 800 / callers));
  const bool wasInstrumented = enableInstrumentation().load();
  const bool wasLogging = rpc_binarylog->load();
  // Connection up and pools warm before anything counts.
  for (bool on : {true, false}) {
    Hooks(on);
    Round(callers, benchutil::Batch(20), text);
  }
  double on = 0, off = 0;
  for (auto _ : state) {
    Hooks(true);
    const double t = Round(callers, n, text);
    on += t;
    Hooks(false);
    off += Round(callers, n, text);
    state.SetIterationTime(t);
  }
  enableInstrumentation().store(wasInstrumented);
  rpc_binarylog->store(wasLogging);
  flushBinaryLog();
  const double calls = static_cast<double>(state.iterations()) * callers * n;
  state.counters["hooks_on_per_s"] = calls / on;
  state.counters["hooks_off_per_s"] = calls / off;
  state.counters["on_vs_off"] = off / on;
  state.SetItemsProcessed(static_cast<int64_t>(calls));
}
// The single caller first, so that the world is made on the main thread.
BENCHMARK(BM_UnaryWithHooks)
    ->ArgNames({"callers", "bytes"})
    ->Args({1, 100})
    ->Args({1, 10240})
    ->Args({16, 100})
    ->Args({64, 100})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Bytes in the binary log's directory.
uint64_t LogBytes() {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(LogDir(), ec)) {
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  }
  return n;
}

// The binary log alone, on (the default) against off, instrumentation as it
// stands; with the bytes it wrote per call.
void BM_UnaryBinaryLog(benchmark::State& state) {
  W();
  const int callers = static_cast<int>(state.range(0));
  const std::string text(static_cast<size_t>(state.range(1)), 'x');
  const int n = std::max(50, 12000 / callers);
  const bool wasLogging = rpc_binarylog->load();
  for (bool on : {true, false}) {
    rpc_binarylog->store(on);
    Round(callers, 20, text);
  }
  double on = 0, off = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    rpc_binarylog->store(true);
    flushBinaryLog();
    const uint64_t b0 = LogBytes();
    const double t = Round(callers, n, text);
    flushBinaryLog();
    bytes += LogBytes() - b0;
    on += t;
    rpc_binarylog->store(false);
    off += Round(callers, n, text);
    state.SetIterationTime(t);
  }
  rpc_binarylog->store(wasLogging);
  const double calls = static_cast<double>(state.iterations()) * callers * n;
  state.counters["log_on_per_s"] = calls / on;
  state.counters["log_off_per_s"] = calls / off;
  state.counters["on_vs_off"] = off / on;
  state.counters["log_bytes_per_call"] = static_cast<double>(bytes) / calls;
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load"] = load[0];
  state.SetItemsProcessed(static_cast<int64_t>(calls));
}
BENCHMARK(BM_UnaryBinaryLog)
    ->ArgNames({"callers", "bytes"})
    ->Args({64, 100})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zb::rpc
