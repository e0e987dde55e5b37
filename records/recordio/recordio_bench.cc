// Record writing into a temporary file against raw write(2) of the very same
// bytes, in 512 KiB pieces, to a file in the same directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "records/recordio/recordio.h"
#include "testing/testutil.h"

namespace zb::recordio {
namespace {

struct TempFile {
  TempFile() {
    std::string tmpl = zb::testutil::TempBase() + "/recordio_bench_XXXXXX";
    // mkstemp replaces the X's inside tmpl, so path must be copied after the call.
    fd = mkstemp(tmpl.data());
    path = tmpl;
  }
  ~TempFile() {
    close(fd);
    unlink(path.c_str());
  }
  int fd;
  std::string path;
};

std::vector<std::string> Records(size_t size, size_t total) {
  std::vector<std::string> v;
  // Rounds the count up: 16 MiB in 40-byte records gives 419,431 of them. size must not be 0, or n
  // would never advance.
  for (size_t n = 0; n < total; n += size) {
    std::string r(size, '\0');
    for (size_t i = 0; i < size; ++i) r[i] = static_cast<char>(i * 31 + n);
    v.push_back(std::move(r));
  }
  return v;
}

double WriteRecords(const std::vector<std::string>& recs, int fd) {
  auto start = std::chrono::steady_clock::now();
  // Each round overwrites the file from its start, so the file does not grow with the iterations.
  lseek(fd, 0, SEEK_SET);
  auto sink = NewFdSink(fd);
  auto w = NewWriter(sink.get());
  for (const auto& r : recs) benchmark::DoNotOptimize(w->WriteRecord(r));
  benchmark::DoNotOptimize(w->Flush());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double RawWrite(const std::string& bytes, int fd) {
  auto start = std::chrono::steady_clock::now();
  lseek(fd, 0, SEEK_SET);
  for (size_t at = 0; at < bytes.size(); at += kMaxBufLen) {
    size_t n = std::min(kMaxBufLen, bytes.size() - at);
    benchmark::DoNotOptimize(write(fd, bytes.data() + at, n));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_WriteRecords(benchmark::State& state) {
  const auto recs = Records(state.range(0), 16 << 20);
  // An untimed pass collects the exact file bytes, headers included, for RawWrite to replay.
  StringSink mem;
  {
    auto w = NewWriter(&mem);
    for (const auto& r : recs) (void)w->WriteRecord(r);
    (void)w->Flush();
  }
  TempFile ours, ref;
  double t_ours = 0, t_ref = 0;
  for (auto _ : state) {
    const double a = WriteRecords(recs, ours.fd);
    const double b = RawWrite(mem.data(), ref.fd);
    // Runs inside the loop but outside the reported time, which is a alone; it feeds only the
    // ratio, where above 1 means slower than raw writes.
    state.SetIterationTime(a);
    t_ours += a;
    t_ref += b;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(mem.data().size()));
  state.counters["ratio_vs_raw_write"] = t_ours / t_ref;
}
// 40 and 200 bytes are packed, 4096 stands alone. A 1 MiB record fills the buffer with 524,276
// bytes and sends the other 524,300 directly, as they exceed 524,288.
BENCHMARK(BM_WriteRecords)
    ->Arg(40)
    ->Arg(200)
    ->Arg(4096)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zb::recordio
