// The call hooks' cost, each beside its reference in one run: one
// binary-log hook event (build, marshal, queue) against marshalling the same
// RPC_LogEntry alone, and the events of one unary call through every hook
// against the same with instrumentation and the binary log off. Until calls
// run between processes the second pair measures the hooks over call records
// only, without the transport a real call adds to both sides.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "net/rpc/rpc.pb.h"
#include "platform/context.h"
#include "rpc/rpc/binarylog.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/types.h"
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

CallRef BenchCall(bool client) {
  auto c = std::make_shared<Call>();
  if (client) {
    c->client = reinterpret_cast<ClientConn*>(0x10);
    c->parentCtx = platform::Background();
  } else {
    c->ClientInit(nullptr, platform::Background());
  }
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

void BM_BinaryLogHookEvent(benchmark::State& state) {
  CallRef c = BenchCall(false);
  const std::string& bytes = BenchPayload();
  Payload pay{std::string_view(bytes), 1000, 1000, 1040};
  const int64_t dropped = internal::BinaryLogDropped().Get();
  for (auto _ : state) {
    std::lock_guard<std::mutex> l(c->mu);
    binaryLogHook(hookServerRequestReceived, c.get(), pay);
  }
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(internal::BinaryLogDropped().Get() - dropped);
  }
}
BENCHMARK(BM_BinaryLogHookEvent)->Threads(1)->Threads(8);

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

// The reference: the same record, marshalled into a reused buffer.
void BM_MarshalLogEntryAlone(benchmark::State& state) {
  CallRef c = BenchCall(false);
  const std::string& bytes = BenchPayload();
  std::string buf;
  buf.reserve(internal::kInitialBuffer);
  for (auto _ : state) {
    ::RPC_LogEntry e;
    e.set_type(::RPC_LogEntry::SERVER_REQUEST);
    e.set_bytes(1000);
    *e.mutable_request() = *c->req;
    e.set_payload(bytes);
    e.set_payload_type("RPC_SecurityHeader");
    e.set_peer_ip(50462986);
    e.set_peer_ip46("\x0a\x01\x02\x03");
    e.set_peer_port(99);
    buf.clear();
    e.AppendToString(&buf);
    benchmark::DoNotOptimize(buf.data());
  }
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
