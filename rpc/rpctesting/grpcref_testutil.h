// The gRPC C++ reference the RPC benchmarks measure against: an echo server
// and its clients written straight on gRPC's callback API the way gRPC's own
// performance guidance asks (callback reactors, channels and stubs made once
// and reused, a pool of channels with distinct arguments so that each has a
// connection of its own, streaming kept busy with many messages in flight),
// with nothing of this project between the benchmark and gRPC. The methods
// are registered as generated code registers them, without the generator.
//
// The server runs in a process of its own (rpc_grpcref_server) so that its
// CPU time is its own. Test code only.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/server_callback.h>

#include "rpctest/testservice.pb.h"

namespace zb::rpctesting::grpcref {

inline constexpr const char* kEchoMethod = "/rpctest.Reference/Echo";
inline constexpr const char* kChatMethod = "/rpctest.Reference/Chat";

// The bidirectional echo of the server: a read and a write in flight at
// once, the echoes queued between them, so that the client's pipelined
// messages never wait for one round trip each.
class chatReactor final
    : public grpc::ServerBidiReactor<rpctest::StreamRequest, rpctest::StreamResponse> {
 public:
  chatReactor() { StartRead(&in_); }

  void OnReadDone(bool ok) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!ok) {
      reading_ = false;
      MaybeFinishLocked();
      return;
    }
    rpctest::StreamResponse r;
    r.set_data(std::move(*in_.mutable_data()));
    in_.Clear();
    out_.push_back(std::move(r));
    if (!writing_) {
      writing_ = true;
      StartWrite(&out_.front());
    }
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> l(mu_);
    out_.pop_front();
    writing_ = false;
    if (!ok) {
      broken_ = true;
    } else if (!out_.empty()) {
      writing_ = true;
      StartWrite(&out_.front());
      return;
    }
    MaybeFinishLocked();
  }

  void OnDone() override { delete this; }

 private:
  void MaybeFinishLocked() {
    if (reading_ || writing_ || finished_) return;
    finished_ = true;
    Finish(broken_ ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "write failed")
                   : grpc::Status::OK);
  }

  std::mutex mu_;
  rpctest::StreamRequest in_;
  std::deque<rpctest::StreamResponse> out_;  // front() is being written
  bool reading_ = true, writing_ = false, finished_ = false, broken_ = false;
};

// Echo (unary) and Chat (bidirectional), both on callback handlers.
class service final : public grpc::Service {
 public:
  service() {
    AddMethod(new grpc::internal::RpcServiceMethod(kEchoMethod,
                                                   grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    MarkMethodCallback(
        0, new grpc::internal::CallbackUnaryHandler<rpctest::EchoRequest, rpctest::EchoResponse>(
               [](grpc::CallbackServerContext* ctx, const rpctest::EchoRequest* req,
                  rpctest::EchoResponse* resp) {
                 resp->set_text(req->text());
                 grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
                 r->Finish(grpc::Status::OK);
                 return r;
               }));
    AddMethod(new grpc::internal::RpcServiceMethod(
        kChatMethod, grpc::internal::RpcMethod::BIDI_STREAMING, nullptr));
    MarkMethodCallback(
        1, new grpc::internal::CallbackBidiHandler<rpctest::StreamRequest, rpctest::StreamResponse>(
               [](grpc::CallbackServerContext*) { return new chatReactor; }));
  }
};

// A pool of `n` channels to `target`, each on a connection of its own: the
// distinct argument keeps gRPC from sharing one subchannel among them.
inline std::vector<std::shared_ptr<grpc::Channel>> Channels(const std::string& target, int n) {
  std::vector<std::shared_ptr<grpc::Channel>> out;
  for (int i = 0; i < n; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("zb.grpcref.channel", i);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    if (!ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10))) {
      std::fprintf(stderr, "grpcref: cannot connect to %s\n", target.c_str());
      std::abort();
    }
    out.push_back(std::move(ch));
  }
  return out;
}

// `callers` unary calls kept in flight over `channels` (caller i on channel
// i mod size) until each has made `n`; every call's latency in seconds goes
// to `latencies`. Each caller starts its next call from the completion of
// the last, on gRPC's own callback threads.
class unaryLoad {
 public:
  unaryLoad(const std::vector<std::shared_ptr<grpc::Channel>>& channels, int callers, int n,
            const std::string& text, std::atomic<int64_t>* progress)
      : channels_(channels), n_(n), progress_(progress), left_(callers) {
    req_.set_text(text);
    for (int i = 0; i < callers; ++i) {
      auto c = std::make_unique<caller>();
      c->load = this;
      c->ch = channels_[static_cast<size_t>(i) % channels_.size()].get();
      c->method = std::make_unique<grpc::internal::RpcMethod>(
          kEchoMethod, grpc::internal::RpcMethod::NORMAL_RPC, channels_[i % channels_.size()]);
      c->lat.reserve(static_cast<size_t>(n));
      callers_.push_back(std::move(c));
    }
  }

  // Runs the load to its end.
  void Run() {
    for (auto& c : callers_) Next(c.get());
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return left_ == 0; });
  }

  void Latencies(std::vector<double>* out) const {
    for (const auto& c : callers_) out->insert(out->end(), c->lat.begin(), c->lat.end());
  }

 private:
  struct caller {
    unaryLoad* load;
    grpc::ChannelInterface* ch;
    std::unique_ptr<grpc::internal::RpcMethod> method;
    std::unique_ptr<grpc::ClientContext> ctx;
    rpctest::EchoResponse resp;
    std::chrono::steady_clock::time_point start;
    std::vector<double> lat;
  };

  void Next(caller* c) {
    c->ctx = std::make_unique<grpc::ClientContext>();
    c->resp.Clear();
    c->start = std::chrono::steady_clock::now();
    grpc::internal::CallbackUnaryCall<rpctest::EchoRequest, rpctest::EchoResponse,
                                      google::protobuf::MessageLite, google::protobuf::MessageLite>(
        c->ch, *c->method, c->ctx.get(), &req_, &c->resp, [this, c](grpc::Status s) {
          if (!s.ok() || c->resp.text().size() != req_.text().size()) {
            std::fprintf(stderr, "grpcref: echo failed: %s\n", s.error_message().c_str());
            std::abort();
          }
          c->lat.push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - c->start).count());
          progress_->fetch_add(1, std::memory_order_relaxed);
          if (static_cast<int>(c->lat.size()) < n_) {
            Next(c);
            return;
          }
          std::lock_guard<std::mutex> l(mu_);
          if (--left_ == 0) cv_.notify_all();
        });
  }

  const std::vector<std::shared_ptr<grpc::Channel>>& channels_;
  const int n_;
  std::atomic<int64_t>* progress_;
  rpctest::EchoRequest req_;
  std::vector<std::unique_ptr<caller>> callers_;
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

// One Chat stream that sends `n` copies of a request as fast as gRPC takes
// them (one write in flight, the next started from its completion) while
// it reads the echoes, then half-closes and waits for the status.
class chatLoad final
    : public grpc::ClientBidiReactor<rpctest::StreamRequest, rpctest::StreamResponse> {
 public:
  chatLoad(grpc::Channel* ch, const rpctest::StreamRequest& q, int n,
           std::atomic<int64_t>* progress)
      : method_(kChatMethod, grpc::internal::RpcMethod::BIDI_STREAMING, ch->shared_from_this()),
        q_(q),
        n_(n),
        progress_(progress) {
    grpc::internal::ClientCallbackReaderWriterFactory<rpctest::StreamRequest,
                                                      rpctest::StreamResponse>::Create(ch, method_,
                                                                                       &ctx_, this);
  }

  // Runs the stream to its end.
  void Run() {
    StartRead(&r_);
    if (n_ > 0) {
      StartWrite(&q_);
    } else {
      StartWritesDone();
    }
    StartCall();
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return done_; });
    if (!status_.ok() || read_ != n_) {
      std::fprintf(stderr, "grpcref: chat ended after %d of %d echoes: %s\n", read_, n_,
                   status_.error_message().c_str());
      std::abort();
    }
  }

  void OnWriteDone(bool ok) override {
    if (!ok) return;
    if (++written_ < n_) {
      StartWrite(&q_);
    } else {
      StartWritesDone();
    }
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (r_.data().size() != q_.data().size()) {
      std::fprintf(stderr, "grpcref: short echo\n");
      std::abort();
    }
    ++read_;
    progress_->fetch_add(1, std::memory_order_relaxed);
    StartRead(&r_);
  }
  void OnDone(const grpc::Status& s) override {
    std::lock_guard<std::mutex> l(mu_);
    status_ = s;
    done_ = true;
    cv_.notify_all();
  }

 private:
  grpc::internal::RpcMethod method_;
  grpc::ClientContext ctx_;
  const rpctest::StreamRequest q_;
  const int n_;
  std::atomic<int64_t>* progress_;
  rpctest::StreamResponse r_;
  int written_ = 0, read_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  grpc::Status status_;
};

// CPU seconds (user and system) that process `pid` has used so far, its
// ended threads included.
inline double ProcessCPU(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char buf[1024];
  const size_t len = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[len] = '\0';
  // The fields after the command name, which may hold spaces, start after
  // its closing parenthesis; utime and stime are the 14th and 15th.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The `q` quantile (0..1) of `v`, which it reorders.
inline double Quantile(std::vector<double>* v, double q) {
  if (v->empty()) return 0;
  const size_t at =
      std::min(v->size() - 1, static_cast<size_t>(q * static_cast<double>(v->size())));
  std::nth_element(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(at), v->end());
  return (*v)[at];
}

// The machine's one-minute load average, for the benchmarks' output.
inline double LoadAverage() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : 0;
}

}  // namespace zb::rpctesting::grpcref
