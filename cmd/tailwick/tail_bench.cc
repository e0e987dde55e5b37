// Throughput of the whole tool against a fake logging service that streams
// as fast as it can, with the tool's output going to /dev/null, beside a
// minimal gRPC C++ reader of the same stream over the same proxy and TLS
// in the same run; and the start-up time and peak memory of `tailwick -h`.
//
//   build/bench/cmd_tailwick_tail_bench
//
// Counters: tool_eps and reader_eps (entries per second), ratio
// (tool / reader; the target is at least 0.8), help_ms and help_maxrss_kb.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include "platform/deployment.h"
#include "testing/e2e/connect_proxy.h"
#include "testing/e2e/fake_logging.h"
#include "testing/e2e/tool_process.h"
#include "testing/e2e/world.h"
#include "zunderby/logging/v2/logging.pb.h"

namespace zb::e2e {
namespace {

namespace logv2 = ::zunderby::logging::v2;
using Clock = std::chrono::steady_clock;

constexpr int64_t kResponses = 20000;
constexpr int kEntriesPerResponse = 10;

logv2::TailLogEntriesResponse Batch() {
  logv2::TailLogEntriesResponse r;
  for (int i = 0; i < kEntriesPerResponse; ++i) {
    auto* e = r.add_entries();
    e->set_log_name(i % 2 ? "projects/bench/logs/app%2Fstdout" : "projects/bench/logs/app%2Frequests");
    e->mutable_timestamp()->set_seconds(1614834367 + i);
    e->set_text_payload("GET /index.html served in 12ms to 10.0.0.1");
    e->mutable_http_request()->set_request_method("GET");
    e->mutable_http_request()->set_status(200);
    e->mutable_http_request()->set_request_url("/index.html?q=" + std::to_string(i));
  }
  return r;
}

// The service, proxy and files shared by every run.
struct Rig {
  std::unique_ptr<TestWorld> world;
  FakeLoggingService svc;
  std::unique_ptr<ConnectProxy> proxy;
  int proxy_port = 0;

  static Rig& Get() {
    static Rig* r = [] {
      EnterPrivateNetwork();
      auto* rig = new Rig;
      rig->world = std::move(*TestWorld::Create(std::string(platform::deployment::kLoggingHost)));
      rig->svc.SetScript({TailStep::Send(Batch(), kResponses),
                          TailStep::EndWithError(rpcstack::Code::kAborted, "bench over")});
      int port = *rig->svc.Start(rig->world->ServerCert());
      rig->proxy = std::make_unique<ConnectProxy>(port);
      rig->proxy_port = *rig->proxy->Start();
      return rig;
    }();
    return *r;
  }
};

// Runs the tool with its output on /dev/null; gives the wall time and fills
// the child's resource usage.
double RunToolQuietly(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      rusage* usage) {
  std::string path = BuildDir() + "/bin/tailwick";
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv{path.data()}, envp;
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::wait4(pid, &status, 0, usage);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The minimal reader: one bidirectional call with gRPC C++'s generic stub
// over the same proxy and TLS, one request, every response parsed.
double RunMinimalReader(Rig& rig, int64_t* entries) {
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(rig.proxy_port)).c_str(), 1);
  auto start = Clock::now();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = rig.world->CA().cert_pem;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  auto ch = grpc::CreateCustomChannel(std::string(platform::deployment::kLoggingEndpoint),
                                      grpc::SslCredentials(tls), args);
  grpc::GenericStub stub(ch);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, "/zunderby.logging.v2.LoggingServiceV2/TailLogEntries", &cq);
  void* tag;
  bool ok;
  call->StartCall(reinterpret_cast<void*>(1));
  cq.Next(&tag, &ok);
  logv2::TailLogEntriesRequest req;
  req.add_resource_names("projects/bench");
  std::string bytes = req.SerializeAsString();
  grpc::Slice slice(bytes);
  grpc::ByteBuffer out(&slice, 1);
  call->Write(out, reinterpret_cast<void*>(2));
  cq.Next(&tag, &ok);
  int64_t n = 0;
  for (;;) {
    grpc::ByteBuffer in;
    call->Read(&in, reinterpret_cast<void*>(3));
    cq.Next(&tag, &ok);
    if (!ok) break;
    std::vector<grpc::Slice> slices;
    (void)in.Dump(&slices);
    std::string data;
    for (const auto& s : slices) data.append(reinterpret_cast<const char*>(s.begin()), s.size());
    logv2::TailLogEntriesResponse resp;
    resp.ParseFromString(data);
    n += resp.entries_size();
  }
  grpc::Status st;
  call->Finish(&st, reinterpret_cast<void*>(4));
  cq.Next(&tag, &ok);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  ::unsetenv("https_proxy");
  *entries = n;
  return secs;
}

void Throughput(benchmark::State& state, const std::string& format) {
  Rig& rig = Rig::Get();
  const double entries = static_cast<double>(kResponses) * kEntriesPerResponse;
  double tool_secs = 0, reader_secs = 0;
  for (auto _ : state) {
    int64_t got = 0;
    reader_secs += RunMinimalReader(rig, &got);
    if (got != kResponses * kEntriesPerResponse) state.SkipWithError("reader saw too few entries");
    rusage ru{};
    double t = RunToolQuietly({"-projectId=bench", "-format=" + format}, rig.world->FileEnv(rig.proxy_port), &ru);
    tool_secs += t;
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tool_eps"] = entries * n / tool_secs;
  state.counters["reader_eps"] = entries * n / reader_secs;
  state.counters["ratio"] = reader_secs / tool_secs;
}

void BM_TailCompact(benchmark::State& state) { Throughput(state, "tess"); }
void BM_TailWhole(benchmark::State& state) { Throughput(state, ""); }
BENCHMARK(BM_TailCompact)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TailWhole)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_HelpStartup(benchmark::State& state) {
  Rig& rig = Rig::Get();
  double total = 0;
  long maxrss = 0;
  for (auto _ : state) {
    rusage ru{};
    double t = RunToolQuietly({"-h"}, rig.world->FileEnv(rig.proxy_port), &ru);
    total += t;
    maxrss = std::max(maxrss, ru.ru_maxrss);
    state.SetIterationTime(t);
  }
  state.counters["help_ms"] = total * 1000 / static_cast<double>(state.iterations());
  state.counters["help_maxrss_kb"] = static_cast<double>(maxrss);
}
BENCHMARK(BM_HelpStartup)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zb::e2e
