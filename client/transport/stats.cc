/*
 * Wraps a connection so that each call adds to a record of counters kept per method name, and
 * copies those records out on request. A call looks up its record once under the registry's mutex,
 * then updates it with atomics and no lock. A unary call starts and ends inside Invoke, while an
 * opened stream carries a reference to its record and ends it later. Such references stay valid
 * because records are never erased and the registry is never destroyed.
 */
#include "client/transport/stats.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/error.h"
#include "platform/grpc/status.h"
#include "platform/prototext/codec.h"

namespace zb::transport {
namespace {

using platform::ContextPtr;
using platform::Error;
using platform::Result;

// Relaxed order is enough because no counter guards other data; the price is that a reader may see
// one field updated before another.
struct Counters {
  std::atomic<uint64_t> started{0}, ended{0}, latency_ns{0}, sent{0}, received{0};
  std::array<std::atomic<uint64_t>, 17> codes{};

  void End(const Error& err, std::chrono::steady_clock::time_point start) {
    End(rpcstack::CodeOf(err), start);
  }
  void End(rpcstack::Code c, std::chrono::steady_clock::time_point start) {
    int code = static_cast<int>(c);
    // Keeps the index inside the 17 slots: a code of 17 or -1 is counted under kUnknown.
    if (code < 0 || code > 16) code = static_cast<int>(rpcstack::Code::kUnknown);
    codes[static_cast<size_t>(code)].fetch_add(1, std::memory_order_relaxed);
    ended.fetch_add(1, std::memory_order_relaxed);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    // A sum, not a mean: calls of 30 ms and 50 ms leave 80 ms here, to be divided by `ended`. The
    // steady clock never runs backwards, so the cast to unsigned is sound.
    latency_ns.fetch_add(static_cast<uint64_t>(ns.count()), std::memory_order_relaxed);
  }
};

struct Registry {
  std::mutex mu;
  // The transparent comparator lets find() take a string_view, so a string is built only when a
  // method is first seen.
  std::map<std::string, std::unique_ptr<Counters>, std::less<>> methods;
};

Registry& Stats() {
  static Registry* r = new Registry;  // never destroyed: calls may end at exit
  return *r;
}

Counters& For(std::string_view method) {
  Registry& r = Stats();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.methods.find(method);
  if (it == r.methods.end()) {
    it = r.methods.emplace(std::string(method), std::make_unique<Counters>()).first;
  }
  return *it->second;
}

// A stream that counts its messages and records its end once: at the
// first receive error (the end of stream counts as OK), or as a
// cancellation when it is dropped before that.
class StatsStream final : public rpcstack::ClientStream {
 public:
  StatsStream(std::unique_ptr<rpcstack::ClientStream> s, Counters& c)
      : s_(std::move(s)), c_(c), start_(std::chrono::steady_clock::now()) {}
  ~StatsStream() override {
    // Whichever of this and Counted flips the flag first records the end, so a finished stream is
    // not counted again as cancelled.
    if (!ended_.exchange(true)) c_.End(rpcstack::Code::kCanceled, start_);
  }
  Result<rpcstack::Metadata> Header() override { return s_->Header(); }
  rpcstack::Metadata Trailer() override { return s_->Trailer(); }
  Error CloseSend() override { return s_->CloseSend(); }
  ContextPtr Context() override { return s_->Context(); }
  Error SendMsg(const google::protobuf::Message& m) override {
    Error err = s_->SendMsg(m);
    // A failed send adds no bytes and does not end the record; that is left to a later receive
    // error or the destructor.
    if (!err) c_.sent.fetch_add(m.ByteSizeLong(), std::memory_order_relaxed);
    return err;
  }
  // Counts the bytes as they came on the wire rather than measuring the
  // decoded message again.
  Error RecvMsg(google::protobuf::Message* m) override {
    size_t n = 0;
    Error err = s_->RecvWire([&](std::string_view wire) {
      n = wire.size();
      return prototext::Unmarshal(wire, m);
    });
    return Counted(std::move(err), n);
  }
  Error RecvWire(rpcstack::WireDecoder decode) override {
    size_t n = 0;
    Error err = s_->RecvWire([&](std::string_view wire) {
      n = wire.size();
      return decode(wire);
    });
    return Counted(std::move(err), n);
  }
  void Cancel() override { s_->Cancel(); }

 private:
  // Shared tail of both receive methods. After the first error, further ones are passed through
  // uncounted.
  Error Counted(Error err, size_t received) {
    if (!err) {
      c_.received.fetch_add(received, std::memory_order_relaxed);
    } else if (!ended_.exchange(true)) {
      // Only the record sees end of stream as OK; the caller still gets the EOF error.
      c_.End(err.Is(platform::ErrEOF()) ? Error() : err, start_);
    }
    return err;
  }

  std::unique_ptr<rpcstack::ClientStream> s_;
  Counters& c_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<bool> ended_{false};
};

class StatsConnection final : public rpcstack::Connection {
 public:
  explicit StatsConnection(std::shared_ptr<rpcstack::Connection> c) : c_(std::move(c)) {}

  Error Invoke(ContextPtr ctx, std::string_view method, const google::protobuf::Message& req,
               google::protobuf::Message* resp,
               const std::vector<rpcstack::CallOption>& opts) override {
    Counters& c = For(method);
    c.started.fetch_add(1, std::memory_order_relaxed);
    auto start = std::chrono::steady_clock::now();
    Error err = c_->Invoke(std::move(ctx), method, req, resp, opts);
    // Request bytes count even when the call fails, whereas the response is measured only on
    // success.
    c.sent.fetch_add(req.ByteSizeLong(), std::memory_order_relaxed);
    if (!err) c.received.fetch_add(resp->ByteSizeLong(), std::memory_order_relaxed);
    c.End(err, start);
    return err;
  }

  Result<std::unique_ptr<rpcstack::ClientStream>> NewStream(
      ContextPtr ctx, const rpcstack::StreamDesc& desc, std::string_view method,
      const std::vector<rpcstack::CallOption>& opts) override {
    Counters& c = For(method);
    c.started.fetch_add(1, std::memory_order_relaxed);
    // Used only if creation fails; an opened stream is timed from the construction of its
    // StatsStream.
    auto start = std::chrono::steady_clock::now();
    auto s = c_->NewStream(std::move(ctx), desc, method, opts);
    if (!s.ok()) {
      // A stream that never opened still counts as ended, so `started` minus `ended` gives the
      // calls in progress.
      c.End(s.error(), start);
      return s.error();
    }
    return std::unique_ptr<rpcstack::ClientStream>(std::make_unique<StatsStream>(std::move(*s), c));
  }

 private:
  std::shared_ptr<rpcstack::Connection> c_;
};

}  // namespace

// Records belong to the process, not the connection: two wrapped connections calling the same
// method add to the same one.
std::shared_ptr<rpcstack::Connection> WithClientStats(std::shared_ptr<rpcstack::Connection> conn) {
  return std::make_shared<StatsConnection>(std::move(conn));
}

std::map<std::string, MethodStats> ClientStatsSnapshot() {
  std::map<std::string, MethodStats> out;
  Registry& r = Stats();
  // Holds off insertions while the map is walked, but not counter updates. A call ending between
  // the loads below can give `ended` 5 with codes that add up to 6.
  std::lock_guard<std::mutex> l(r.mu);
  for (const auto& [name, c] : r.methods) {
    MethodStats& s = out[name];
    s.started = c->started.load(std::memory_order_relaxed);
    s.ended = c->ended.load(std::memory_order_relaxed);
    for (size_t i = 0; i < s.codes.size(); ++i)
      s.codes[i] = c->codes[i].load(std::memory_order_relaxed);
    s.latency =
        platform::Duration(static_cast<int64_t>(c->latency_ns.load(std::memory_order_relaxed)));
    s.bytes_sent = c->sent.load(std::memory_order_relaxed);
    s.bytes_received = c->received.load(std::memory_order_relaxed);
  }
  return out;
}

}  // namespace zb::transport
