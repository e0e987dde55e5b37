#include "platform/grpc/server.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <shared_mutex>
#include <thread>
#include <typeinfo>

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/grpc/internal.h"

namespace zb::rpcstack {

using platform::ContextPtr;
using platform::Error;
using platform::Result;

namespace {

struct Entry {
  ServiceDesc desc;
  std::shared_ptr<Service> impl;
  std::map<std::string, const MethodDesc*, std::less<>> methods;
  std::map<std::string, const StreamDesc*, std::less<>> streams;
};

// Answers a call that no description serves.
class RejectCall final : public grpc::ServerGenericBidiReactor {
 public:
  explicit RejectCall(const Status& s) {
    internal::IntoGrpc g(this);
    Finish(internal::ToGrpc(s));
  }
  void OnDone() override {
    internal::TakeBack(this);
    delete this;
  }
};

// The threads the handlers of every served call run on. Handlers block
// (they read and write through ServerStream), so they cannot run on gRPC's
// own callback threads; a thread that finished a handler waits a while for
// the next, so a busy server starts no thread per call, and past kMaxThreads
// handlers the calls wait their turn as they do in gRPC's own synchronous
// server.
class handlerPool {
 public:
  static handlerPool& Get() {
    static auto* p = new handlerPool;
    return *p;
  }

  void Run(std::function<void()> job) {
    std::unique_lock<std::mutex> l(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    if (threads_ >= kMaxThreads) return;  // the next free thread takes it
    ++threads_;
    l.unlock();
    std::thread([this] { Loop(); }).detach();
  }

 private:
  static constexpr size_t kMaxThreads = 256;
  static constexpr auto kLinger = std::chrono::seconds(10);

  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        const bool got = cv_.wait_for(l, kLinger, [&] { return !jobs_.empty(); });
        --idle_;
        if (!got) break;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      job = nullptr;
      l.lock();
    }
    --threads_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0, idle_ = 0;
};

}  // namespace

class ServerCall;

struct Server::Impl {
  class Generic final : public grpc::CallbackGenericService {
   public:
    explicit Generic(Impl* impl) : impl_(impl) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

   private:
    Impl* impl_;
  };

  explicit Impl(ServerOptions o) : opts(std::move(o)), generic(this) {}

  void CallStarted() {
    std::lock_guard<std::mutex> l(calls_mu);
    ++live_calls;
  }
  void CallEnded() {
    std::lock_guard<std::mutex> l(calls_mu);
    --live_calls;
    calls_cv.notify_all();
  }

  const ServerOptions opts;
  std::shared_mutex mu;  // guards services and started
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> services;
  bool started = false;

  std::mutex calls_mu;
  std::condition_variable calls_cv;
  int live_calls = 0;

  std::mutex stop_mu;
  bool stopped = false;

  Generic generic;
  std::unique_ptr<grpc::Server> server;  // destroyed before `generic`
};

// One call on the server: the reactor that gRPC drives and the stream that
// the handler, running on a task of its own, uses. gRPC calls OnDone only
// after Finish, which the handler's task calls last.
class ServerCall final : public grpc::ServerGenericBidiReactor, public ServerStream {
 public:
  ServerCall(Server::Impl* srv, std::shared_ptr<const Entry> entry, const MethodDesc* method,
             const StreamDesc* stream, grpc::GenericCallbackServerContext* sctx)
      : srv_(srv), entry_(std::move(entry)), method_(method), stream_(stream), sctx_(sctx) {
    srv_->CallStarted();
    ContextPtr base = platform::Background();
    auto [c, cancel] = platform::WithCancel(base);
    cancel_ = cancel;
    ctx_ = c;
    const auto deadline = sctx->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      auto steady = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        deadline - std::chrono::system_clock::now());
      auto [dc, dcancel] = platform::WithDeadline(ctx_, steady);
      ctx_ = dc;
      deadline_cancel_ = dcancel;
    }
    ctx_ = NewIncomingContext(ctx_, internal::FromGrpcMetadata(sctx->client_metadata()));
    internal::HandOff(this);
  }

  // A unary call's handler starts once its request is in, so that no
  // thread waits for it; a stream's handler starts at once.
  void Begin() {
    if (method_ == nullptr) {
      handlerPool::Get().Run([this] { Run(); });
      return;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      read_pending_ = true;
      request_pending_ = true;
    }
    internal::IntoGrpc g(this);
    StartRead(&read_buf_);
  }

  // ServerStream.
  ContextPtr Context() override { return ctx_; }

  Error SetHeader(const Metadata& md) override {
    if (Error err = internal::ValidateMetadata(md)) return err;
    std::lock_guard<std::mutex> l(mu_);
    if (header_sent_) return HeaderSentError();
    JoinMetadata(&header_, md);
    return {};
  }

  Error SendHeader(const Metadata& md) override {
    if (Error err = internal::ValidateMetadata(md)) return err;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (header_sent_) return HeaderSentError();
      JoinMetadata(&header_, md);
      FlushHeaderLocked();
      md_pending_ = true;
    }
    {
      internal::IntoGrpc g(this);
      StartSendInitialMetadata();
    }
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !md_pending_; });
    if (!md_ok_) return BrokenErrorLocked();
    return {};
  }

  void SetTrailer(const Metadata& md) override {
    std::lock_guard<std::mutex> l(mu_);
    JoinMetadata(&trailer_, md);
  }

  Error SendMsg(const google::protobuf::Message& m) override {
    if (Error err = internal::Encode(m, &write_buf_)) return err;
    {
      std::lock_guard<std::mutex> l(mu_);
      FlushHeaderLocked();
      write_pending_ = true;
    }
    {
      internal::IntoGrpc g(this);
      StartWrite(&write_buf_);
    }
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !write_pending_; });
    if (!write_ok_) return BrokenErrorLocked();
    return {};
  }

  Error RecvMsg(google::protobuf::Message* m) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (read_end_) return read_end_;
      read_pending_ = true;
    }
    {
      internal::IntoGrpc g(this);
      StartRead(&read_buf_);
    }
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !read_pending_; });
    if (read_ok_) {
      l.unlock();
      return internal::Decode(read_buf_, m);
    }
    // The client half-closed, or the call is gone.
    read_end_ = read_cancelled_ ? BrokenErrorLocked() : platform::ErrEOF();
    return read_end_;
  }

  // The unary request read before the handler started; later reads go on
  // as RecvMsg.
  Error RequestMsg(google::protobuf::Message* m) {
    std::unique_lock<std::mutex> l(mu_);
    if (request_taken_) {
      l.unlock();
      return RecvMsg(m);
    }
    request_taken_ = true;
    if (read_ok_) {
      l.unlock();
      return internal::Decode(read_buf_, m);
    }
    read_end_ = read_cancelled_ ? BrokenErrorLocked() : platform::ErrEOF();
    return read_end_;
  }

  // Reactions.
  void OnSendInitialMetadataDone(bool ok) override {
    internal::TakeBack(this);
    std::lock_guard<std::mutex> l(mu_);
    md_pending_ = false;
    md_ok_ = ok;
    cv_.notify_all();
  }
  void OnReadDone(bool ok) override {
    internal::TakeBack(this);
    bool request = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      read_pending_ = false;
      read_ok_ = ok;
      // Judged now, not when the handler wakes: a client that half-closes
      // and then goes away delivers both at once, and the cancellation must
      // not hide the orderly end that came first.
      if (!ok) read_cancelled_ = cancelled_;
      std::swap(request, request_pending_);
      cv_.notify_all();
    }
    if (request) handlerPool::Get().Run([this] { Run(); });
  }
  void OnWriteDone(bool ok) override {
    internal::TakeBack(this);
    std::lock_guard<std::mutex> l(mu_);
    write_pending_ = false;
    write_ok_ = ok;
    cv_.notify_all();
  }
  void OnCancel() override {
    internal::TakeBack(this);
    {
      std::lock_guard<std::mutex> l(mu_);
      cancelled_ = true;
    }
    cancel_();
    // OnDone, which may run on another thread, deletes what this used.
    internal::HandOff(this);
  }
  void OnDone() override {
    internal::TakeBack(this);
    cancel_();
    if (deadline_cancel_) deadline_cancel_();
    Server::Impl* srv = srv_;
    delete this;
    srv->CallEnded();
  }

 private:
  static Error HeaderSentError() {
    return NewStatusError(Code::kInternal,
                          "transport: the stream is done or WriteHeader was already called");
  }

  // Called with mu_ held, right after the failed operation's wait: taking
  // the lock again here would hang the handler (and the server's Stop) for
  // good on the first send to a client that is gone.
  Error BrokenErrorLocked() {
    cancelled_ = true;
    Error e = ctx_->Err();
    return FromContextError(e ? e : platform::ErrCanceled()).Err();
  }

  void FlushHeaderLocked() {
    if (header_sent_) return;
    header_sent_ = true;
    for (const auto& [k, vs] : header_) {
      for (const auto& v : vs) sctx_->AddInitialMetadata(k, v);
    }
  }

  void FlushTrailer() {
    Metadata t;
    {
      std::lock_guard<std::mutex> l(mu_);
      FlushHeaderLocked();
      t = trailer_;
    }
    if (internal::ValidateMetadata(t)) return;  // never put a bad key on the wire
    for (const auto& [k, vs] : t) {
      for (const auto& v : vs) sctx_->AddTrailingMetadata(k, v);
    }
  }

  void Run() {
    Service* impl = entry_->impl.get();
    const std::string full_method = sctx_->method();
    if (method_ != nullptr) {
      DecodeFunc dec = [this](google::protobuf::Message* req) -> Error {
        Error err = RequestMsg(req);
        if (err == platform::ErrEOF()) {
          return NewStatusError(Code::kInternal, "grpc: no request message received");
        }
        return err;
      };
      const UnaryServerInterceptor* ic =
          srv_->opts.unary_interceptor ? &srv_->opts.unary_interceptor : nullptr;
      Result<MessagePtr> r = method_->handler(impl, ctx_, dec, ic);
      FlushTrailer();
      if (!r.ok()) {
        Finishing(internal::ToGrpc(internal::StatusForHandlerError(r.error())));
        return;
      }
      if (*r == nullptr) {
        write_buf_.Clear();
        grpc::Slice empty;
        write_buf_ = grpc::ByteBuffer(&empty, 1);
      } else if (Error err = internal::Encode(**r, &write_buf_)) {
        Finishing(internal::ToGrpc(StatusFromError(err)));
        return;
      }
      internal::IntoGrpc g(this);
      StartWriteAndFinish(&write_buf_, grpc::WriteOptions(), grpc::Status::OK);
      return;
    }
    Error err;
    if (srv_->opts.stream_interceptor) {
      StreamServerInfo info{full_method, stream_->client_streams, stream_->server_streams};
      err = srv_->opts.stream_interceptor(impl, *this, info, stream_->handler);
    } else {
      err = stream_->handler(impl, *this);
    }
    FlushTrailer();
    Finishing(internal::ToGrpc(internal::StatusForHandlerError(err)));
  }

  // The handler's last operation: afterwards the call may be gone.
  void Finishing(const grpc::Status& s) {
    internal::IntoGrpc g(this);
    Finish(s);
  }

  Server::Impl* const srv_;
  const std::shared_ptr<const Entry> entry_;
  const MethodDesc* const method_;
  const StreamDesc* const stream_;
  grpc::GenericCallbackServerContext* const sctx_;
  ContextPtr ctx_;
  platform::CancelFunc cancel_, deadline_cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  Metadata header_, trailer_;
  bool header_sent_ = false;
  bool md_pending_ = false, md_ok_ = false;
  grpc::ByteBuffer write_buf_, read_buf_;
  bool write_pending_ = false, write_ok_ = false;
  bool read_pending_ = false, read_ok_ = false;
  bool request_pending_ = false;  // a unary call's handler waits for this read
  bool request_taken_ = false;    // the handler has the unary request
  Error read_end_;
  bool cancelled_ = false;
  bool read_cancelled_ = false;  // cancelled_ when the last read failed
};

grpc::ServerGenericBidiReactor* Server::Impl::Generic::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  // On the service itself: its members are read only after this.
  internal::TakeBack(this);
  const std::string& full = ctx->method();
  size_t slash = full.rfind('/');
  if (full.empty() || full[0] != '/' || slash == 0) {
    return new RejectCall(
        Status(Code::kUnimplemented, platform::Sprintf("malformed method name: %q", full)));
  }
  std::string_view service = std::string_view(full).substr(1, slash - 1);
  std::string_view method = std::string_view(full).substr(slash + 1);
  std::shared_ptr<const Entry> entry;
  {
    std::shared_lock<std::shared_mutex> l(impl_->mu);
    auto it = impl_->services.find(service);
    if (it != impl_->services.end()) entry = it->second;
  }
  if (!entry) {
    return new RejectCall(
        Status(Code::kUnimplemented, platform::Sprintf("unknown service %v", service)));
  }
  const MethodDesc* md = nullptr;
  const StreamDesc* sd = nullptr;
  if (auto it = entry->methods.find(method); it != entry->methods.end()) md = it->second;
  if (auto it = entry->streams.find(method); it != entry->streams.end()) sd = it->second;
  if (md == nullptr && sd == nullptr) {
    return new RejectCall(
        Status(Code::kUnimplemented,
               platform::Sprintf("unknown method %v for service %v", method, service)));
  }
  auto* call = new ServerCall(impl_, std::move(entry), md, md ? nullptr : sd, ctx);
  call->Begin();
  return call;
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Server::~Server() { Stop(); }

void Server::RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) {
  std::unique_lock<std::shared_mutex> l(impl_->mu);
  if (impl_->started) {
    platform::Fatal(platform::Sprintf("grpc: Server.RegisterService after Server.Serve for %q",
                                      desc.service_name));
  }
  if (!impl || (desc.handler_type && !desc.handler_type(impl.get()))) {
    std::string type = impl ? platform::fmt_internal::DemangledName(typeid(*impl)) : "<nil>";
    platform::Fatal(platform::Sprintf(
        "grpc: Server.RegisterService found the handler of type %v that does not satisfy %v", type,
        desc.handler_type_name));
  }
  if (impl_->services.count(desc.service_name)) {
    platform::Fatal(platform::Sprintf(
        "grpc: Server.RegisterService found duplicate service registration for %q",
        desc.service_name));
  }
  auto e = std::make_shared<Entry>();
  e->desc = desc;
  e->impl = std::move(impl);
  for (const auto& m : e->desc.methods) e->methods.emplace(m.method_name, &m);
  for (const auto& s : e->desc.streams) e->streams.emplace(s.stream_name, &s);
  impl_->services.emplace(desc.service_name, std::move(e));
}

Result<int> Server::Start(const std::string& address,
                          std::shared_ptr<grpc::ServerCredentials> creds) {
  {
    std::unique_lock<std::shared_mutex> l(impl_->mu);
    if (impl_->started) return platform::NewError("grpc: Server.Start called more than once");
    impl_->started = true;
  }
  int port = 0;
  grpc::ServerBuilder b;
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  b.AddListeningPort(address, std::move(creds), &port);
  b.RegisterCallbackGenericService(&impl_->generic);
  {
    internal::IntoGrpc g(&impl_->generic);
    impl_->server = b.BuildAndStart();
  }
  if (!impl_->server || port == 0) {
    impl_->server.reset();
    return platform::NewError("grpc: failed to listen on " + address);
  }
  return port;
}

void Server::Stop(std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> sl(impl_->stop_mu);
  if (impl_->stopped || !impl_->server) return;
  impl_->stopped = true;
  impl_->server->Shutdown(std::chrono::system_clock::now() + grace);
  impl_->server->Wait();
  std::unique_lock<std::mutex> l(impl_->calls_mu);
  impl_->calls_cv.wait(l, [&] { return impl_->live_calls == 0; });
}

namespace {

struct UnimplementedTable {
  std::mutex mu;
  std::map<std::string, UnimplementedServiceEntry, std::less<>> entries;
};

UnimplementedTable& Table() {
  static auto* t = new UnimplementedTable;
  return *t;
}

}  // namespace

void RegisterUnimplementedService(std::string full_name, NewUnimplementedFunc make,
                                  RegisterUnimplementedFunc register_as) {
  auto& t = Table();
  std::lock_guard<std::mutex> l(t.mu);
  UnimplementedServiceEntry e;
  e.name = full_name;
  e.make = std::move(make);
  e.register_as = std::move(register_as);
  e.register_default = [reg = e.register_as, name = full_name](
                           ServiceRegistrar& r, std::shared_ptr<UnimplementedService> srv) {
    reg(r, std::move(srv), name);
  };
  // A later hand-off replaces the earlier one, so a binding linked twice (or
  // a test standing in for one) does not stop the process.
  t.entries.insert_or_assign(std::move(full_name), std::move(e));
}

std::optional<UnimplementedServiceEntry> LookupUnimplementedService(std::string_view full_name) {
  auto& t = Table();
  std::lock_guard<std::mutex> l(t.mu);
  auto it = t.entries.find(full_name);
  if (it == t.entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace zb::rpcstack
