// Infof into a log file, against fprintf of the same text to a FILE*: lines
// per second of each, in the same run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/zunderby/testinit.h"
#include "testing/end_program.h"

namespace zb::log {
namespace {

const std::string& Dir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/zb_log_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    auto* d = new std::string(tmpl);
    (void)flag::Set("log_dir", *d);
    (void)flag::Set("syslog_on_start", "false");
    (void)flag::Set("silent_init", "true");
    zunderby::testinit::Start();
    testutil::AtProgramEnd([] {
      std::error_code ec;
      std::filesystem::remove_all(Dir(), ec);
    });
    return d;
  }();
  return *dir;
}

void BM_InfofToLogFile(benchmark::State& state) {
  Dir();
  int64_t i = 0;
  for (auto _ : state) Infof("request %d served in %dus from %s", i++, 1234, "cache");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfofToLogFile);

// The reference: the same line, header included, through stdio buffering.
void BM_FprintfToFile(benchmark::State& state) {
  const std::string path = Dir() + "/fprintf.out";
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    state.SkipWithError("cannot open reference file");
    return;
  }
  std::setvbuf(f, nullptr, _IOFBF, 262144);
  int64_t i = 0;
  const int pid = ::getpid();
  for (auto _ : state) {
    std::fprintf(f,
                 "I0302 07:08:09.123456 %7d log_bench.cc:33] request %lld served in %dus from %s\n",
                 pid, static_cast<long long>(i++), 1234, "cache");
  }
  std::fclose(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FprintfToFile);

}  // namespace
}  // namespace zb::log
