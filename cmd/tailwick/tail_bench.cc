// Throughput of the whole tool against a fake logging service that streams
// as fast as it can (100 entries of about 480 bytes per response), with the
// tool's output going to /dev/null, beside a minimal reader of the same
// stream over the same proxy and TLS in the same run; and the start-up time
// and peak memory of `tailwick -h` beside a bare gRPC C++ program's --help.
//
//   build/bench/cmd_tailwick_tail_bench
//
// The references are built here, on gRPC's completion queue with one read
// in flight. For tess (BM_TailCompact) it picks the printed fields out of
// the bytes by hand, without checking anything else, and writes each line
// with one write(2); for the text form (BM_TailWhole) it discards the raw
// bytes. Counters: tool_eps and reader_eps (entries per second), ratio
// (tool / reference; targets 0.9 for tess, 0.3 for the text form),
// help_ms, bare_ms, ratio (tool / bare; at most 1.5) and help_maxrss_kb
// (at most 25 MB).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include "platform/deployment.h"
#include "testing/benchsmoke.h"
#include "testing/e2e/connect_proxy.h"
#include "testing/e2e/fake_logging.h"
#include "testing/e2e/tool_process.h"
#include "testing/e2e/world.h"
#include "zunderby/logging/v2/logging.pb.h"

namespace zb::e2e {
namespace {

namespace logv2 = ::zunderby::logging::v2;
using Clock = std::chrono::steady_clock;

// A token stream in a smoke run.
int64_t Responses() { return benchutil::SmokeRun() ? 20 : 4000; }
constexpr int kEntriesPerResponse = 100;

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
      rig->svc.SetScript({TailStep::Send(Batch(), Responses()),
                          TailStep::EndWithError(rpcstack::Code::kAborted, "bench over")});
      int port = *rig->svc.Start(rig->world->ServerCert());
      rig->proxy = std::make_unique<ConnectProxy>(port);
      rig->proxy_port = *rig->proxy->Start();
      return rig;
    }();
    return *r;
  }
};

double RunQuietly(const std::string& path, std::vector<std::string> args,
                  const std::map<std::string, std::string>& env, rusage* usage);

// Runs the tool with its output on /dev/null; gives the wall time and fills
// the child's resource usage.
double RunToolQuietly(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, rusage* usage) {
  return RunQuietly(BuildDir() + "/bin/tailwick", args, env, usage);
}

// The tess reference's hand decoding: the printed fields where they lie,
// nothing checked, no field of any other entry looked at.
struct HandEntry {
  std::string_view name, text, method, url;
  int64_t seconds = 0;
  int64_t status = 0;
};

bool HandVarint(const char*& p, const char* end, uint64_t* v) {
  *v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    uint8_t b = static_cast<uint8_t>(*p++);
    *v |= uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) return true;
  }
  return false;
}

// Calls f(field, wire type, value bytes or varint) for each field of a body.
template <class F>
bool HandFields(std::string_view body, F f) {
  const char *p = body.data(), *end = p + body.size();
  while (p < end) {
    uint64_t tag, v = 0;
    if (!HandVarint(p, end, &tag)) return false;
    std::string_view bytes;
    switch (tag & 7) {
      case 0:
        if (!HandVarint(p, end, &v)) return false;
        break;
      case 1: p += 8; break;
      case 5: p += 4; break;
      case 2:
        if (!HandVarint(p, end, &v) || v > static_cast<uint64_t>(end - p)) return false;
        bytes = std::string_view(p, v);
        p += v;
        break;
      default: return false;
    }
    if (p > end) return false;
    f(static_cast<uint32_t>(tag >> 3), bytes, v);
  }
  return true;
}

void TwoDigits(char* p, int64_t v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// One tess line per qualifying entry, each with its own write(2).
void HandTess(std::string_view resp, int fd, std::string* line) {
  HandFields(resp, [&](uint32_t field, std::string_view entry, uint64_t) {
    if (field != 1) return;
    HandEntry e;
    HandFields(entry, [&](uint32_t f, std::string_view b, uint64_t) {
      if (f == 12)
        e.name = b;
      else if (f == 3)
        e.text = b;
      else if (f == 9)
        HandFields(b, [&](uint32_t tf, std::string_view, uint64_t v) {
          if (tf == 1) e.seconds = static_cast<int64_t>(v);
        });
      else if (f == 7)
        HandFields(b, [&](uint32_t hf, std::string_view hb, uint64_t v) {
          if (hf == 1)
            e.method = hb;
          else if (hf == 2)
            e.url = hb;
          else if (hf == 4)
            e.status = static_cast<int32_t>(v);
        });
    });
    size_t sep = e.name.find("%2F");
    if (sep == std::string_view::npos) return;
    std::string_view id = e.name.substr(sep + 3);
    id = id.substr(0, id.find("%2F"));
    bool req = id == "requests";
    if (!req && id != "stdout" && id != "stderr") return;
    time_t t = static_cast<time_t>(e.seconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    char ts[64];
    std::snprintf(ts, sizeof ts, "%04d-%02d-%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    TwoDigits(ts + 11, tm.tm_hour);
    ts[13] = ':';
    TwoDigits(ts + 14, tm.tm_min);
    ts[16] = ':';
    TwoDigits(ts + 17, tm.tm_sec);
    line->assign(ts, 19);
    line->push_back(' ');
    if (req) {
      line->append(e.method);
      line->push_back(' ');
      line->append(std::to_string(e.status));
      line->push_back(' ');
      line->append(e.url);
    } else {
      line->append(e.text);
    }
    line->push_back('\n');
    (void)!::write(fd, line->data(), line->size());
  });
}

enum class ReaderKind { kTess, kDiscard };

// The reference reader: one bidirectional call with gRPC C++'s generic stub
// on a completion queue over the same proxy and TLS, one request, one read
// in flight.
double RunReferenceReader(Rig& rig, ReaderKind kind, int64_t* entries) {
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(rig.proxy_port)).c_str(), 1);
  int null = ::open("/dev/null", O_WRONLY);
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
  std::string data, line;
  std::vector<grpc::Slice> slices;
  for (;;) {
    grpc::ByteBuffer in;
    call->Read(&in, reinterpret_cast<void*>(3));
    cq.Next(&tag, &ok);
    if (!ok) break;
    if (kind == ReaderKind::kDiscard) {
      n += kEntriesPerResponse;
      continue;
    }
    (void)in.Dump(&slices);
    data.clear();
    for (const auto& s : slices) data.append(reinterpret_cast<const char*>(s.begin()), s.size());
    HandTess(data, null, &line);
    n += kEntriesPerResponse;
  }
  grpc::Status st;
  call->Finish(&st, reinterpret_cast<void*>(4));
  cq.Next(&tag, &ok);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  ::close(null);
  ::unsetenv("https_proxy");
  *entries = n;
  return secs;
}

void Throughput(benchmark::State& state, const std::string& format, ReaderKind kind) {
  Rig& rig = Rig::Get();
  const double entries = static_cast<double>(Responses()) * kEntriesPerResponse;
  double tool_secs = 0, reader_secs = 0;
  for (auto _ : state) {
    int64_t got = 0;
    reader_secs += RunReferenceReader(rig, kind, &got);
    if (got != Responses() * kEntriesPerResponse) state.SkipWithError("reader saw too few entries");
    rusage ru{};
    double t = RunToolQuietly({"-projectId=bench", "-format=" + format},
                              rig.world->FileEnv(rig.proxy_port), &ru);
    tool_secs += t;
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tool_eps"] = entries * n / tool_secs;
  state.counters["reader_eps"] = entries * n / reader_secs;
  state.counters["ratio"] = reader_secs / tool_secs;
}

void BM_TailCompact(benchmark::State& state) { Throughput(state, "tess", ReaderKind::kTess); }
void BM_TailWhole(benchmark::State& state) { Throughput(state, "", ReaderKind::kDiscard); }
BENCHMARK(BM_TailCompact)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TailWhole)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Runs `path` with `args`, output on /dev/null; gives the wall time.
double RunQuietly(const std::string& path, std::vector<std::string> args,
                  const std::map<std::string, std::string>& env, rusage* usage) {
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
  ::wait4(pid, &status, 0, usage);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs alternate between the tool and the bare program, so that both see
// the same machine load.
void BM_HelpStartup(benchmark::State& state) {
  Rig& rig = Rig::Get();
  const auto env = rig.world->FileEnv(rig.proxy_port);
  const std::string tool = BuildDir() + "/bin/tailwick";
  const std::string bare = BuildDir() + "/bench/cmd_tailwick_bare_grpc";
  double total = 0, bare_total = 0;
  long maxrss = 0, bare_rss = 0;
  for (auto _ : state) {
    rusage ru{}, bru{};
    bare_total += RunQuietly(bare, {"--help"}, env, &bru);
    double t = RunQuietly(tool, {"-h"}, env, &ru);
    total += t;
    maxrss = std::max(maxrss, ru.ru_maxrss);
    bare_rss = std::max(bare_rss, bru.ru_maxrss);
    state.SetIterationTime(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["help_ms"] = total * 1000 / n;
  state.counters["bare_ms"] = bare_total * 1000 / n;
  state.counters["ratio"] = total / bare_total;
  state.counters["help_maxrss_kb"] = static_cast<double>(maxrss);
  state.counters["bare_maxrss_kb"] = static_cast<double>(bare_rss);
}
BENCHMARK(BM_HelpStartup)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zb::e2e
