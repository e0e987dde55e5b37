// Frames written with writeRPC and read back with startReadRPC and
// finishReadRPC over a TCP loopback pair, for 100 B, 4 KiB and 1 MiB
// payloads (plain, Snappy, signed, encrypted), beside write(2) and read(2)
// of the same frame bytes on the same kind of socket in the same run. Each
// codec run reports "vs_raw": its bytes per second over the raw run's.
//
// One iteration is a batch of frames: the benchmark thread writes them, a
// reader thread reads them, and the iteration ends when the last was read.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/rpc/rpc.pb.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpctesting/testauth.h"

namespace zb::rpc {
using ::zb::rpctesting::memSocket;
using ::zb::rpctesting::testAuth;
using ::zb::rpctesting::testKeys;
namespace {

enum mode { kPlain, kSnappy, kSigned, kEncrypted };
const char* kModeNames[] = {"plain", "snappy", "signed", "encrypted"};

// A connected TCP pair on 127.0.0.1.
std::pair<int, int> TCPPair() {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int s = ::accept(l, nullptr, nullptr);
  ::close(l);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

int BatchOf(size_t payload) { return payload >= (1 << 20) ? 16 : 512; }

// A payload that Snappy can shrink a little, as real messages do.
std::string Payload(size_t n) {
  std::string p(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245 + 12345;
    p[i] = static_cast<char>(i % 7 == 0 ? 'a' : (x >> 16) & 0x3F);
  }
  return p;
}

// Counts what a reader thread has taken off the socket; the writer waits for
// each batch.
struct progress {
  std::mutex mu;
  std::condition_variable cv;
  int64_t read = 0;
  void add() {
    std::lock_guard<std::mutex> l(mu);
    read++;
    cv.notify_one();
  }
  void waitFor(int64_t n) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return read >= n; });
  }
};

std::mutex rawMu;
std::map<size_t, double> rawRate;  // payload size -> bytes per second of the raw run

// The frame the codec would send for a plain payload of `n` bytes.
std::string PlainFrameBytes(size_t n) {
  auto s = std::make_unique<memSocket>("");
  memSocket* sock = s.get();
  conn c(false, std::move(s), "x", "", std::make_shared<noAuth>(platform::Error(), "x"));
  RPC_Request req;
  req.set_id(1);
  req.set_method("/Bench.Echo");
  std::string pay = Payload(n);
  Message* m = msgalloc(1024);
  (void)writeRPC(&c, platform::Background(), m, &req, nullptr,
                 std::span(reinterpret_cast<const uint8_t*>(pay.data()), pay.size()), nullptr,
                 nullptr, false, false, nullptr, nullptr);
  msgfree(m);
  return sock->written();
}

void BM_RawSocket(benchmark::State& state) {
  const size_t n = state.range(0);
  const std::string frame = PlainFrameBytes(n);
  auto [w, r] = TCPPair();
  const int batch = BatchOf(n);
  progress done;
  std::atomic<bool> stop{false};
  std::thread reader([&, r = r] {
    std::vector<char> buf(frame.size());
    while (!stop.load()) {
      size_t got = 0;
      while (got < buf.size()) {
        ssize_t k = ::read(r, buf.data() + got, buf.size() - got);
        if (k <= 0) return;
        got += k;
      }
      done.add();
    }
  });
  int64_t sent = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < batch; i++) {
      size_t off = 0;
      while (off < frame.size()) {
        ssize_t k = ::write(w, frame.data() + off, frame.size() - off);
        if (k <= 0) std::abort();
        off += k;
      }
    }
    sent += batch;
    done.waitFor(sent);
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  ::shutdown(w, SHUT_RDWR);
  reader.join();
  ::close(w);
  ::close(r);
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<int64_t>(n));
  // The last run of a size is the one reported; the codec runs after it.
  std::lock_guard<std::mutex> l(rawMu);
  rawRate[n] = static_cast<double>(sent) * static_cast<double>(n) / secs;
}

void BM_Codec(benchmark::State& state) {
  const size_t n = state.range(0);
  const mode md = static_cast<mode>(state.range(1));
  auto [wfd, rfd] = TCPPair();
  testKeys keys{};
  std::shared_ptr<AuthInfo> auth =
      md >= kSigned ? std::shared_ptr<AuthInfo>(std::make_shared<testAuth>(keys, 1))
                    : std::shared_ptr<AuthInfo>(std::make_shared<noAuth>(platform::Error(), "x"));
  // Async writes leave the batch writer finishing after the last frame is
  // read, so the connections are never destroyed.
  conn& client = *new conn(false, std::make_unique<fdSocket>(wfd), "127.0.0.1", "bench", auth);
  conn& server = *new conn(true, std::make_unique<fdSocket>(rfd), "127.0.0.1", "bench", auth);
  const std::string pay = Payload(n);
  const int batch = BatchOf(n);
  progress done;
  std::atomic<bool> failed{false};
  std::thread reader([&] {
    for (;;) {
      RPC_Request hdr;
      readRPCReq r = startReadRPC(&server, &hdr);
      auto [m, err] = finishReadRPC(&server, &hdr, r.msg, r.n, r.err);
      if (err) return;
      if (m->pay.size() != n) failed = true;
      msgfree(m);
      done.add();
    }
  });
  const int32_t format = md == kSnappy ? 1 : 0;
  // 0: one caller queueing without waiting; else that many callers, each
  // waiting for its own frames.
  const int writers = static_cast<int>(state.range(2));
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(pay.data()), pay.size());
  std::atomic<bool> writeFailed{false};
  auto writeFrames = [&](int count) {
    RPC_Request req;
    req.set_id(1);
    req.set_method("/Bench.Echo");
    for (int i = 0; i < count; i++) {
      Message* m = msgalloc(1024);
      m->signed_ = md >= kSigned;
      m->encrypted = md == kEncrypted;
      writeRPCResp w = writeRPC(&client, platform::Background(), m, &req, nullptr, bytes, nullptr,
                                nullptr, false, writers == 0, nullptr, &format);
      msgfree(m);
      if (w.st) writeFailed = true;
    }
  };
  int64_t sent = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (writers <= 1) {
      writeFrames(batch);
    } else {
      std::vector<std::thread> ts;
      for (int t = 0; t < writers; t++) ts.emplace_back(writeFrames, batch / writers);
      for (auto& t : ts) t.join();
    }
    if (writeFailed) {
      state.SkipWithError("write failed");
      break;
    }
    sent += batch;
    done.waitFor(sent);
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)client.rw->Close();
  reader.join();
  if (failed) state.SkipWithError("payload mismatch");
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * static_cast<int64_t>(n));
  state.SetLabel(std::string(kModeNames[md]) +
                 (writers == 0 ? " async" : " " + std::to_string(writers) + " callers"));
  // Bytes per second over the raw run's, for the same payload size.
  double raw = 0;
  {
    std::lock_guard<std::mutex> l(rawMu);
    raw = rawRate[n];
  }
  if (raw > 0)
    state.counters["vs_raw"] = static_cast<double>(sent) * static_cast<double>(n) / secs / raw;
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {100, 4 << 10, 1 << 20}) b->Arg(n);
}
void SizesAndModes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {100, 4 << 10, 1 << 20}) {
    for (int64_t w : {1, 8, 0}) b->Args({n, kPlain, w});
    for (int64_t m : {kSnappy, kSigned, kEncrypted}) b->Args({n, m, 8});
  }
}

BENCHMARK(BM_RawSocket)->Apply(Sizes)->UseRealTime();
BENCHMARK(BM_Codec)->Apply(SizesAndModes)->UseRealTime();

}  // namespace
}  // namespace zb::rpc
