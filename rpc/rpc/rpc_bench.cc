// The RPC core's hot paths beside their plain references, each pair in one
// run: pooled buffers against malloc/free, the sharded call table against
// one mutex-guarded map, and batched frame writes against one write(2) per
// frame.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/write.h"
#include "rpc/rpc/message.h"
#include "rpc/rpc/sync.h"

namespace zb::rpc {
namespace {

void BM_bufalloc_buffree(benchmark::State& state) {
  size_t n = state.range(0);
  for (auto _ : state) {
    Buf b = bufalloc(n);
    b.data()[0] = 1;
    benchmark::DoNotOptimize(b.data());
    buffree(b);
  }
}
BENCHMARK(BM_bufalloc_buffree)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Threads(1)->Threads(8);

void BM_malloc_free(benchmark::State& state) {
  size_t n = state.range(0);
  for (auto _ : state) {
    auto* p = static_cast<uint8_t*>(std::malloc(n));
    p[0] = 1;
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_malloc_free)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Threads(1)->Threads(8);

struct benchCall {
  int x;
};
benchCall theCall{1};

// Each thread adds, looks up and removes ids of its own range.
void BM_activeMap(benchmark::State& state) {
  static activeMap<benchCall*>* m = new activeMap<benchCall*>;
  uint64_t base = uint64_t(state.thread_index()) << 32;
  uint64_t i = 0;
  for (auto _ : state) {
    uint64_t id = base + (i++ & 1023);
    m->add(id, &theCall);
    benchmark::DoNotOptimize(m->lookup(id));
    m->remove(id, &theCall);
  }
}
BENCHMARK(BM_activeMap)->Threads(1)->Threads(8);

void BM_mutexMap(benchmark::State& state) {
  static std::mutex* mu = new std::mutex;
  static auto* m = new std::unordered_map<uint64_t, benchCall*>;
  uint64_t base = uint64_t(state.thread_index()) << 32;
  uint64_t i = 0;
  for (auto _ : state) {
    uint64_t id = base + (i++ & 1023);
    {
      std::lock_guard<std::mutex> l(*mu);
      (*m)[id] = &theCall;
    }
    {
      std::lock_guard<std::mutex> l(*mu);
      auto it = m->find(id);
      benchmark::DoNotOptimize(it);
    }
    {
      std::lock_guard<std::mutex> l(*mu);
      m->erase(id);
    }
  }
}
BENCHMARK(BM_mutexMap)->Threads(1)->Threads(8);

constexpr size_t kFrame = 256;

// The frame pair below runs on the same footing: 8 writer threads, frames of
// kFrame bytes, one socketpair each run with the system's default buffers,
// drained by a reader of its own at full speed. The machine's load changes
// the pair's figures a lot, so compare them within one run, with
// --benchmark_repetitions and --benchmark_enable_random_interleaving=true.

// A socketpair whose far end is drained by a thread of its own.
struct drainedPair {
  int fds[2];
  std::thread drain;
  drainedPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    drain = std::thread([fd = fds[1]] {
      char buf[1 << 16];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~drainedPair() {
    shutdown(fds[0], SHUT_WR);
    drain.join();
    close(fds[0]);
    close(fds[1]);
  }
};

class socketWriter : public frameWriter {
 public:
  explicit socketWriter(int fd) : fd_(fd) {}
  platform::Error Write(std::span<const uint8_t> f) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    return platform::WriteAll(fd_,
                              std::string_view(reinterpret_cast<const char*>(f.data()), f.size()));
  }
  std::pair<size_t, platform::Error> WriteFrames(
      std::span<const std::span<const uint8_t>> frames) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    size_t bytes = 0;
    platform::Error err = platform::WritevAll(fd_, frames, &bytes);
    size_t whole = 0;
    for (; whole < frames.size() && bytes >= frames[whole].size(); whole++)
      bytes -= frames[whole].size();
    return {whole, err};
  }
  // One a frame or a group of frames: the writes the list made.
  std::atomic<uint64_t> calls{0};

 private:
  int fd_;
};

// Made by thread 0 before the timed loop and gone after it; every thread
// passes the loop's start and end together.
drainedPair* pair_;
writerList* list_;
socketWriter* writer_;

void BM_writerList(benchmark::State& state) {
  if (state.thread_index() == 0) {
    pair_ = new drainedPair;
    list_ = new writerList;
    writer_ = new socketWriter(pair_->fds[0]);
  }
  // Like a caller with its own context, not one fetched anew per frame.
  const platform::ContextPtr ctx = platform::Background();
  Buf frame = bufalloc(kFrame);
  std::memset(frame.data(), 'x', kFrame);
  for (auto _ : state) {
    if (list_->Write(ctx, writer_, frame, nullptr)) state.SkipWithError("write");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete list_;  // waits for a batch still running
    // Every thread has left the loop: the counts are final.
    state.counters["frames_per_write"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * state.threads() /
                           static_cast<double>(std::max<uint64_t>(1, writer_->calls.load())));
    delete writer_;
    delete pair_;
  }
}
BENCHMARK(BM_writerList)->Threads(8)->UseRealTime();

void BM_writePerFrame(benchmark::State& state) {
  if (state.thread_index() == 0) pair_ = new drainedPair;
  char frame[kFrame];
  std::memset(frame, 'x', kFrame);
  for (auto _ : state) {
    if (platform::WriteAll(pair_->fds[0], std::string_view(frame, kFrame)))
      state.SkipWithError("write");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) delete pair_;
}
BENCHMARK(BM_writePerFrame)->Threads(8)->UseRealTime();

// One write(2) per frame under one mutex: the least a list that keeps
// frames whole and in order must reach.
void BM_writePerFrameLocked(benchmark::State& state) {
  static std::mutex* mu = new std::mutex;
  if (state.thread_index() == 0) pair_ = new drainedPair;
  char frame[kFrame];
  std::memset(frame, 'x', kFrame);
  for (auto _ : state) {
    std::lock_guard<std::mutex> l(*mu);
    if (platform::WriteAll(pair_->fds[0], std::string_view(frame, kFrame)))
      state.SkipWithError("write");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) delete pair_;
}
BENCHMARK(BM_writePerFrameLocked)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace zb::rpc
