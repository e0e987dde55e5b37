// Throughput of the whole tool against references that only the transport
// limits, and the start-up of `tailwick -h` beside a bare gRPC C++ program.
//
//   build/bench/cmd_tailwick_tail_bench
//
// The service here is a generic gRPC C++ server on its own completion
// queue: it streams one pre-encoded response (100 entries of about 480
// bytes) as raw bytes, again and again, with one write in flight, so flow
// control is its only brake and no reader is paced by it. Its busiest
// thread's CPU share is reported (server_busy, below 0.8 means the server
// kept ahead). Clients run as their own processes through a loopback
// CONNECT proxy and TLS, output on /dev/null: the tool, and the reference
// reader (cmd_tailwick_ref_reader: gRPC C++'s completion queue, one read in
// flight), which for the text form discards the bytes and for tess picks
// the printed fields by hand and writes each line with one write(2).
//
// Tool and reference run alternately, one pair per round; the counters are
// medians over the rounds: tool_eps and ref_eps (entries per second),
// tool_cpu_us and ref_cpu_us (user plus system CPU time of the client
// process per entry), ratio (tool / reference entries per second, paired
// by round; goals: 0.9 for tess, 0.5 for the text form); the label lists
// each round's ratio. BM_HelpStartup gives help_ms, bare_ms and ratio (at
// most 1.5) and help_maxrss_kb (at most 25 MB).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "platform/deployment.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "platform/prototext/wire.h"
#include "platform/prototext/wiretext.h"
#include "testing/e2e/connect_proxy.h"
#include "testing/e2e/tool_process.h"
#include "testing/e2e/world.h"
#include "zunderby/logging/v2/logging.pb.h"

namespace zb::e2e {
namespace {

namespace logv2 = ::zunderby::logging::v2;
using Clock = std::chrono::steady_clock;

constexpr int64_t kResponses = 4000;
constexpr int kEntriesPerResponse = 100;
constexpr int64_t kEntries = kResponses * kEntriesPerResponse;
constexpr int kRounds = 5;

// Entries as a busy service sends them: resource labels, entry labels, an
// insert id, a trace and both timestamps besides what tess prints.
logv2::TailLogEntriesResponse Batch() {
  logv2::TailLogEntriesResponse r;
  for (int i = 0; i < kEntriesPerResponse; ++i) {
    auto* e = r.add_entries();
    e->set_log_name(i % 2 ? "projects/bench/logs/app%2Fstdout"
                          : "projects/bench/logs/app%2Frequests");
    e->mutable_timestamp()->set_seconds(1614834367 + i);
    e->mutable_timestamp()->set_nanos(123456789);
    e->mutable_receive_timestamp()->set_seconds(1614834368 + i);
    e->set_text_payload("GET /index.html served in 12ms to 10.0.0.1");
    e->mutable_http_request()->set_request_method("GET");
    e->mutable_http_request()->set_status(200);
    e->mutable_http_request()->set_request_url("/index.html?q=" + std::to_string(i));
    e->mutable_resource()->set_type("gae_app");
    (*e->mutable_resource()->mutable_labels())["project_id"] = "bench";
    (*e->mutable_resource()->mutable_labels())["module_id"] = "default";
    (*e->mutable_resource()->mutable_labels())["version_id"] = "20210304t050607";
    (*e->mutable_labels())["instance"] = "00c61b117c" + std::to_string(i);
    (*e->mutable_labels())["zone"] = "us-central1-1";
    e->set_insert_id("60411d7f000c2f8a1c1f9a" + std::to_string(i));
    e->set_trace("projects/bench/traces/4bf92f3577b34da6a3ce929d0e0e4736");
    e->set_span_id("00f067aa0ba902b7");
    e->set_severity(::zunderby::logging::type::INFO);
  }
  return r;
}

// The generic streaming service: every call gets its one request read, then
// the same response bytes kResponses times, then an aborted status. One
// call at a time, all on the thread that drives the completion queue.
class RawTailServer {
 public:
  RawTailServer(const KeyPair& cert, const std::string& response) {
    grpc::Slice slice(response);
    response_ = grpc::ByteBuffer(&slice, 1);
    grpc::SslServerCredentialsOptions o;
    o.pem_key_cert_pairs.push_back({cert.key_pem, cert.cert_pem});
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(o), &port_);
    b.RegisterAsyncGenericService(&service_);
    cq_ = b.AddCompletionQueue();
    server_ = b.BuildAndStart();
    thread_ = std::thread([this] { Loop(); });
  }
  int port() const { return port_; }

 private:
  bool Wait(void* want) {
    void* tag;
    bool ok = false;
    if (!cq_->Next(&tag, &ok)) std::_Exit(3);  // never shut down while the process runs
    if (tag != want) std::abort();             // one operation in flight at a time
    return ok;
  }

  void Loop() {
    int tags[4];
    for (;;) {
      grpc::GenericServerContext ctx;
      grpc::GenericServerAsyncReaderWriter stream(&ctx);
      service_.RequestCall(&ctx, &stream, cq_.get(), cq_.get(), &tags[0]);
      if (!Wait(&tags[0])) continue;
      grpc::ByteBuffer req;
      stream.Read(&req, &tags[1]);
      if (Wait(&tags[1])) {
        for (int64_t i = 0; i < kResponses; ++i) {
          stream.Write(response_, &tags[2]);
          if (!Wait(&tags[2])) break;
        }
      }
      stream.Finish(grpc::Status(grpc::StatusCode::ABORTED, "bench over"), &tags[3]);
      (void)Wait(&tags[3]);
    }
  }

  grpc::ByteBuffer response_;
  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// The service, proxy and files shared by every run; never torn down.
struct Rig {
  std::unique_ptr<TestWorld> world;
  std::unique_ptr<RawTailServer> server;
  std::unique_ptr<ConnectProxy> proxy;
  int proxy_port = 0;

  static Rig& Get() {
    static Rig* r = [] {
      EnterPrivateNetwork();
      auto* rig = new Rig;
      rig->world = std::move(*TestWorld::Create(std::string(platform::deployment::kLoggingHost)));
      rig->server =
          std::make_unique<RawTailServer>(rig->world->ServerCert(), Batch().SerializeAsString());
      rig->proxy = std::make_unique<ConnectProxy>(rig->server->port());
      rig->proxy_port = *rig->proxy->Start();
      return rig;
    }();
    return *r;
  }
};

// CPU clock ticks used so far by each thread of this process.
std::map<int, long> ThreadTicks() {
  std::map<int, long> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command's closing parenthesis: utime is the 12th,
    // stime the 13th.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) continue;
    long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) ==
        2) {
      out[std::atoi(e->d_name)] = utime + stime;
    }
  }
  ::closedir(d);
  return out;
}

// The largest share of `secs` that one thread of this process (the service
// or the proxy) spent on a CPU between the two samples.
double BusiestShare(const std::map<int, long>& before, const std::map<int, long>& after,
                    double secs) {
  long most = 0;
  for (const auto& [tid, ticks] : after) {
    auto it = before.find(tid);
    most = std::max(most, ticks - (it == before.end() ? 0 : it->second));
  }
  return static_cast<double>(most) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / secs;
}

struct RunResult {
  double secs = 0;
  double cpu_secs = 0;  // user + system of the process
  long maxrss_kb = 0;
  int exit_code = -1;
};

// Runs `path` with `args` and `env`, its output on /dev/null.
RunResult RunQuietly(const std::string& path, std::vector<std::string> args,
                     const std::map<std::string, std::string>& env) {
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(path.c_str())}, envp;
  for (auto& s : args) argv.push_back(s.data());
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
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  RunResult r;
  r.secs = std::chrono::duration<double>(Clock::now() - start).count();
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  r.cpu_secs = tv(ru.ru_utime) + tv(ru.ru_stime);
  r.maxrss_kb = ru.ru_maxrss;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Throughput(benchmark::State& state, const std::string& format, const std::string& ref) {
  Rig& rig = Rig::Get();
  const auto env = rig.world->FileEnv(rig.proxy_port);
  const std::string tool = BuildDir() + "/bin/tailwick";
  const std::string reader = BuildDir() + "/bench/cmd_tailwick_ref_reader";
  const double entries = static_cast<double>(kEntries);
  std::vector<double> tool_eps, ref_eps, tool_cpu, ref_cpu, ratios;
  double busiest = 0;
  std::string label = "ratios";
  int round = 0;
  for (auto _ : state) {
    RunResult t, r;
    auto run = [&](bool is_tool) {
      auto before = ThreadTicks();
      RunResult x =
          is_tool ? RunQuietly(tool, {"-projectId=bench", "-format=" + format}, env)
                  : RunQuietly(reader,
                               {ref, std::to_string(kEntries), std::to_string(kEntriesPerResponse)},
                               env);
      busiest = std::max(busiest, BusiestShare(before, ThreadTicks(), x.secs));
      (is_tool ? t : r) = x;
    };
    // Alternate which goes first, so that neither always meets the
    // machine's load in the same phase.
    run(round % 2 == 0);
    run(round % 2 != 0);
    ++round;
    if (r.exit_code != 0) state.SkipWithError("the reference reader saw too few entries");
    tool_eps.push_back(entries / t.secs);
    ref_eps.push_back(entries / r.secs);
    tool_cpu.push_back(t.cpu_secs * 1e6 / entries);
    ref_cpu.push_back(r.cpu_secs * 1e6 / entries);
    ratios.push_back(r.secs / t.secs);
    char buf[16];
    std::snprintf(buf, sizeof buf, " %.2f", r.secs / t.secs);
    label += buf;
    state.SetIterationTime(t.secs);
  }
  state.counters["tool_eps"] = Median(tool_eps);
  state.counters["ref_eps"] = Median(ref_eps);
  state.counters["tool_cpu_us"] = Median(tool_cpu);
  state.counters["ref_cpu_us"] = Median(ref_cpu);
  state.counters["ratio"] = Median(ratios);
  state.counters["server_busy"] = busiest;
  state.SetLabel(label);
}

void BM_TailCompact(benchmark::State& state) { Throughput(state, "tess", "tess"); }
void BM_TailWhole(benchmark::State& state) { Throughput(state, "", "discard"); }
// The text form of one response inside this process, as the tool's reader
// thread makes it from the received bytes, beside the decode and
// reflection printer it replaces; no transport, so the printer's own cost
// per entry shows (ns per entry in entry_ns).
void TextFromBytes(benchmark::State& state, bool wire) {
  const std::string bytes = Batch().SerializeAsString();
  const auto* d = logv2::TailLogEntriesResponse::descriptor();
  const prototext::WireSchema* schema = prototext::WireSchema::For(d);
  const prototext::WireText* text = prototext::WireText::For(d);
  logv2::TailLogEntriesResponse resp;
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (wire) {
      if (!text->AppendChecked(bytes, &out)) {
        if (schema->Check(bytes) || !text->Append(bytes, &out)) state.SkipWithError("declined");
      }
    } else {
      if (prototext::Unmarshal(bytes, &resp)) state.SkipWithError("undecodable");
      prototext::AppendText(&out, resp);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntriesPerResponse);
  state.counters["entry_ns"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kEntriesPerResponse),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["text_bytes_per_entry"] = static_cast<double>(out.size()) / kEntriesPerResponse;
}
void BM_TextFromWire(benchmark::State& state) { TextFromBytes(state, true); }
void BM_TextByReflection(benchmark::State& state) { TextFromBytes(state, false); }
BENCHMARK(BM_TextFromWire);
BENCHMARK(BM_TextByReflection);

BENCHMARK(BM_TailCompact)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TailWhole)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);

// Runs alternate between the tool and the bare program, so that both see
// the same machine load.
void BM_HelpStartup(benchmark::State& state) {
  Rig& rig = Rig::Get();
  const auto env = rig.world->FileEnv(rig.proxy_port);
  const std::string tool = BuildDir() + "/bin/tailwick";
  const std::string bare = BuildDir() + "/bench/cmd_tailwick_bare_grpc";
  std::vector<double> help, bare_ms, ratios;
  long maxrss = 0, bare_rss = 0;
  for (auto _ : state) {
    RunResult b = RunQuietly(bare, {"--help"}, env);
    RunResult t = RunQuietly(tool, {"-h"}, env);
    help.push_back(t.secs * 1000);
    bare_ms.push_back(b.secs * 1000);
    ratios.push_back(t.secs / b.secs);
    maxrss = std::max(maxrss, t.maxrss_kb);
    bare_rss = std::max(bare_rss, b.maxrss_kb);
    state.SetIterationTime(t.secs);
  }
  state.counters["help_ms"] = Median(help);
  state.counters["bare_ms"] = Median(bare_ms);
  state.counters["ratio"] = Median(ratios);
  state.counters["help_maxrss_kb"] = static_cast<double>(maxrss);
  state.counters["bare_maxrss_kb"] = static_cast<double>(bare_rss);
}
BENCHMARK(BM_HelpStartup)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zb::e2e
