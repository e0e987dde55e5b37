// The call hooks' cost, each beside its reference in one run: one
// binary-log hook event (build, marshal, queue) against marshalling the same
// RPC_LogEntry alone, and the events of one unary call through every hook
// against the same with instrumentation and the binary log off. Until calls
// run between processes the second pair measures the hooks over call records
// only, without the transport a real call adds to both sides.
//
// Benchmarks are built with the project's default build type (optimised,
// with debug information); the "Library was built as DEBUG" warning that
// libbenchmark prints is about the installed benchmark library itself.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/flag/flag.h"
#include "base/zunderby/testinit.h"
#include "net/rpc/rpc.pb.h"
#include "platform/context.h"
#include "records/binarylog/binarylog.h"
#include "records/binarylog/logfiles.h"
#include "rpc/rpc/binarylog.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/types.h"
#include "testing/end_program.h"
#include "testing/testutil.h"
#include "tracing/trace/trace.h"

namespace zb::rpc {
namespace {

const MethodDesc& BenchMethod() {
  static MethodDesc* m = [] {
    auto* d = new MethodDesc;
    d->MethodName = "Get";
    d->ArgumentType = &RPC_SecurityHeader::default_instance();
    d->ResultType = &RPC_AuthMessage::default_instance();
    return d;
  }();
  return *m;
}

// A channel that never dials: the hooks read only its protocol.
ClientConn* BenchChannel() {
  static auto* cc = new ClientConn;
  return cc;
}

CallRef BenchCall(bool client) {
  auto c = std::make_shared<Call>();
  c->ClientInit(nullptr, platform::Background());
  if (client) c->client = BenchChannel();
  c->md = &BenchMethod();
  c->service = "BenchService";
  c->monitoringName = "BenchService";
  c->methodName = "Get";
  c->id = 77;
  c->span = std::make_shared<trace::Span>();
  c->req = std::make_shared<::RPC_Request>();
  c->req->set_id(77);
  c->req->set_method("/BenchService.Get");
  c->req->set_deadline(10);
  c->resp.set_id(77);
  c->remoteAddr = rpctypes::NetAddr{"tcp", ipaddress::IPv4(10, 1, 2, 3), "", 99};
  c->Start = std::chrono::system_clock::now();
  return c;
}

const std::string& BenchPayload() {
  static auto* p = new std::string(256, 'p');
  return *p;
}

// The binary log writes real record files, in a directory of its own that
// goes when the process ends. The hook-event runs would write gigabytes
// there: the files are small and are pruned between batches, so that the
// directory never holds much more than kBinaryLogKeep.
constexpr int64_t kBinaryLogFile = 8 << 20;
constexpr std::uintmax_t kBinaryLogKeep = 32 << 20;

testutil::TempDir* BinaryLogToTempDir() {
  static testutil::TempDir* dir = [] {
    auto* d = new testutil::TempDir;
    binarylog::SetMaxLogFileSizeForTest(kBinaryLogFile);
    binarylog::BlogDirFlag()->store(d->path());
    (void)flag::Set("log_dir", d->path());
    (void)flag::Set("syslog_on_start", "false");
    (void)flag::Set("silent_init", "true");
    (void)flag::Set("logtostderr", "true");
    zunderby::testinit::Start();  // log files are made only after start-up
    testutil::AtProgramEnd([] { delete dir; });
    return d;
  }();
  return dir;
}

// Removes the record files once they pass the bound; the one being written
// is only unlinked and is freed at its rotation.
void PruneBinaryLogs(const testutil::TempDir& dir) {
  std::error_code ec;
  std::uintmax_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path(), ec)) {
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  }
  if (total <= kBinaryLogKeep) return;
  for (const auto& e : std::filesystem::directory_iterator(dir.path(), ec)) {
    if (e.is_regular_file(ec)) std::filesystem::remove(e.path(), ec);
  }
}

// The reference: the same record, built and marshalled into a reused buffer.
void marshalAlone(const Call& c, const std::string& bytes, std::string* buf) {
  ::RPC_LogEntry e;
  e.set_type(::RPC_LogEntry::SERVER_REQUEST);
  e.set_bytes(1000);
  *e.mutable_request() = *c.req;
  e.set_payload(bytes);
  e.set_payload_type("RPC_SecurityHeader");
  e.set_peer_ip(50462986);
  e.set_peer_ip46("\x0a\x01\x02\x03");
  e.set_peer_port(99);
  buf->clear();
  e.AppendToString(buf);
  benchmark::DoNotOptimize(buf->data());
}

// Whole hook events (build, marshal, queue, with the writer at work beside
// them) against the reference, batch by batch in the same thread. Between
// batches the queue is drained untimed, so that every event takes the whole
// path: a queue left to fill would drop events, and a dropped event costs
// far less than a queued one. "dropped" shows that none was; "ratio" is the
// hook's time over the reference's.
void BM_BinaryLogHookEvent(benchmark::State& state) {
  const testutil::TempDir* dir = BinaryLogToTempDir();
  CallRef c = BenchCall(false);
  const std::string& bytes = BenchPayload();
  Payload pay{std::string_view(bytes), 1000, 1000, 1040};
  std::string buf;
  buf.reserve(internal::kInitialBuffer);
  // Far below the queue's 1,594 entries of the initial size, for all
  // threads together.
  const int batch = 1024 / state.threads();
  const int64_t dropped = internal::BinaryLogDropped().Get();
  const int64_t errors = internal::BinaryLogErrors().Get();
  double hook = 0, ref = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; i++) {
      std::lock_guard<std::mutex> l(c->mu);
      binaryLogHook(hookServerRequestReceived, c.get(), pay);
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; i++) marshalAlone(*c, bytes, &buf);
    auto t2 = std::chrono::steady_clock::now();
    flushBinaryLog();
    if (state.thread_index() == 0) PruneBinaryLogs(*dir);
    const double h = std::chrono::duration<double>(t1 - t0).count();
    hook += h;
    ref += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
  state.counters["ratio"] =
      benchmark::Counter(ref > 0 ? hook / ref : 0, benchmark::Counter::kAvgThreads);
  state.counters["ns_per_event"] =
      benchmark::Counter(hook * 1e9 / (static_cast<double>(state.iterations()) * batch),
                         benchmark::Counter::kAvgThreads);
  state.counters["ns_per_marshal"] =
      benchmark::Counter(ref * 1e9 / (static_cast<double>(state.iterations()) * batch),
                         benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(internal::BinaryLogDropped().Get() - dropped);
    state.counters["errors"] = static_cast<double>(internal::BinaryLogErrors().Get() - errors);
  }
}
BENCHMARK(BM_BinaryLogHookEvent)->UseManualTime()->Threads(1)->Threads(8);

// The building and marshalling part of the hook alone, without the queue.
void BM_BinaryLogBuildOnly(benchmark::State& state) {
  CallRef c = BenchCall(false);
  const std::string& bytes = BenchPayload();
  Payload pay{std::string_view(bytes), 1000, 1000, 1040};
  internal::logEntry e;
  e.buf.reserve(internal::kInitialBuffer);
  platform::Error err;
  for (auto _ : state) {
    internal::buildLogEntry(hookServerRequestReceived, c.get(), pay, &e, &err);
    benchmark::DoNotOptimize(e.buf.data());
  }
}
BENCHMARK(BM_BinaryLogBuildOnly);

void BM_MarshalLogEntryAlone(benchmark::State& state) {
  CallRef c = BenchCall(false);
  const std::string& bytes = BenchPayload();
  std::string buf;
  buf.reserve(internal::kInitialBuffer);
  for (auto _ : state) marshalAlone(*c, bytes, &buf);
}
BENCHMARK(BM_MarshalLogEntryAlone)->Threads(1)->Threads(8);

// One unary call's events on both sides: start, request sent, request
// received, server end, response received, client end.
void unaryCallEvents(const std::string& bytes) {
  Payload pay{std::string_view(bytes), static_cast<int64_t>(bytes.size()),
              static_cast<int64_t>(bytes.size()), static_cast<int64_t>(bytes.size()) + 40};
  CallRef client = BenchCall(true);
  CallRef server = BenchCall(false);
  runHooks(client.get(), hookClientStart, nullptr);
  runHooks(client.get(), hookClientRequestSent, &pay);
  runHooks(server.get(), hookServerRequestReceived, &pay);
  runHooks(server.get(), hookServerEnd, &pay);
  runHooks(client.get(), hookClientResponseReceived, &pay);
  runHooks(client.get(), hookClientEnd, nullptr);
}

void BM_UnaryCallAllHooksOn(benchmark::State& state) {
  BinaryLogToTempDir();
  enableInstrumentation() = true;
  rpc_binarylog->store(true);
  const std::string bytes(64, 'u');
  for (auto _ : state) unaryCallEvents(bytes);
}
BENCHMARK(BM_UnaryCallAllHooksOn);

void BM_UnaryCallHooksOff(benchmark::State& state) {
  enableInstrumentation() = false;
  rpc_binarylog->store(false);
  const std::string bytes(64, 'u');
  for (auto _ : state) unaryCallEvents(bytes);
  enableInstrumentation() = true;
  rpc_binarylog->store(true);
}
BENCHMARK(BM_UnaryCallHooksOff);

}  // namespace
}  // namespace zb::rpc
