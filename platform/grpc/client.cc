#include "platform/grpc/client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include "platform/checkpoint.h"
#include "platform/grpc/internal.h"
#include "platform/prototext/codec.h"

namespace zb::rpcstack {

using platform::ContextPtr;
using platform::Error;
using platform::Result;

CallOption WithMetadata(Metadata md) {
  return [md = std::move(md)](CallInfo* ci) { JoinMetadata(&ci->metadata, md); };
}
CallOption PerRPCCredentials(std::shared_ptr<grpc::CallCredentials> creds) {
  return [creds = std::move(creds)](CallInfo* ci) { ci->credentials = creds; };
}
CallOption WithDeadline(std::chrono::system_clock::time_point deadline) {
  return [deadline](CallInfo* ci) { ci->deadline = deadline; };
}
CallOption WaitForReady(bool wait) {
  return [wait](CallInfo* ci) { ci->wait_for_ready = wait; };
}
CallOption Header(Metadata* out) {
  return [out](CallInfo* ci) { ci->header_out = out; };
}
CallOption Trailer(Metadata* out) {
  return [out](CallInfo* ci) { ci->trailer_out = out; };
}
CallOption AdjustClientContext(std::function<void(grpc::ClientContext*)> fn) {
  return [fn = std::move(fn)](CallInfo* ci) { ci->adjust.push_back(fn); };
}

Error ClientStream::RecvWire(WireDecoder) {
  return NewStatusError(Code::kUnimplemented, "rpcstack: this stream does not hand out wire bytes");
}

const Error& ErrClientConnClosing() {
  static const Error* e =
      new Error(NewStatusError(Code::kCanceled, "grpc: the client connection is closing"));
  return *e;
}

std::pair<std::string, std::string> DialAddress(std::string_view target) {
  if (target.starts_with("unix:")) {
    std::string_view path = target.substr(5);
    if (path.starts_with("//")) path.remove_prefix(2);
    return {"unix", std::string(path)};
  }
  for (std::string_view scheme : {"dns:", "ipv4:", "ipv6:", "passthrough:"}) {
    if (target.starts_with(scheme)) {
      target.remove_prefix(scheme.size());
      if (target.starts_with("//")) {
        // dns://authority/host:port: the authority names the resolver.
        target.remove_prefix(2);
        size_t slash = target.find('/');
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
      }
      break;
    }
  }
  return {"tcp", std::string(target)};
}

// What the channel shares with its calls: the close context ends every call
// in flight.
struct Channel::Impl {
  explicit Impl(std::shared_ptr<grpc::Channel> ch) : channel(ch), stub(std::move(ch)) {
    auto [c, cancel] = platform::WithCancel(platform::Background());
    closed_ctx = c;
    close = cancel;
  }
  std::shared_ptr<grpc::Channel> channel;
  grpc::GenericStub stub;
  ContextPtr closed_ctx;
  platform::CancelFunc close;
  std::mutex mu;
  bool closed = false;

  bool Closed() {
    std::lock_guard<std::mutex> l(mu);
    return closed;
  }
};

namespace {

// Whether a call's metadata got complete, so that the call went out to the
// server. gRPC runs the channel's per-call credentials first and then the
// call's own, one after the other, stopping at the first failure; a marker
// placed last among the call's own therefore runs only when every
// credential before it has given its metadata. A call that ended before its
// marker ran never reached the server: whatever ended it (a credential or
// connection failure, a cancellation) is a failure to start it.
struct SendGate {
  std::mutex mu;
  std::condition_variable cv;
  bool sent = false;     // the marker has run
  bool settled = false;  // sent, or the call's header read has finished

  void MarkSent() {
    std::lock_guard<std::mutex> l(mu);
    sent = settled = true;
    cv.notify_all();
  }
  void Settle() {
    std::lock_guard<std::mutex> l(mu);
    settled = true;
    cv.notify_all();
  }
  bool Sent() {
    std::lock_guard<std::mutex> l(mu);
    return sent;
  }
  // Waits until the call's start is decided; true when it went out.
  bool Wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return settled; });
    return sent;
  }
};

// gRPC hands the plug-in from the thread that made it to the one that asks
// it and on to the one that destroys it, ordered only by its own
// (uninstrumented) reference counting; the release/acquire pairs state the
// same order in our terms.
class SendGatePlugin final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit SendGatePlugin(std::shared_ptr<SendGate> gate) : gate_(std::move(gate)) {
    uses_.store(0, std::memory_order_release);
  }
  ~SendGatePlugin() override { (void)uses_.load(std::memory_order_acquire); }
  // Runs inline: it only records.
  bool IsBlocking() const override { return false; }
  const char* GetType() const override { return "zunderby.sendgate"; }
  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<grpc::string, grpc::string>*) override {
    (void)uses_.load(std::memory_order_acquire);
    gate_->MarkSent();
    uses_.fetch_add(1, std::memory_order_release);
    return grpc::Status::OK;
  }

 private:
  const std::shared_ptr<SendGate> gate_;
  std::atomic<uint64_t> uses_{0};
};

// The caller's per-call credentials (if any) followed by the gate's marker.
// The marker asks for no security level, so it suits every channel.
std::shared_ptr<grpc::CallCredentials> WithSendGate(std::shared_ptr<grpc::CallCredentials> creds,
                                                    std::shared_ptr<SendGate> gate) {
  auto marker = grpc::experimental::MetadataCredentialsFromPlugin(
      std::make_unique<SendGatePlugin>(std::move(gate)), GRPC_SECURITY_NONE);
  if (!creds) return marker;
  return grpc::CompositeCallCredentials(creds, marker);
}

// gRPC reports a failed credential plug-in as kUnavailable with its own
// words in front of the plug-in's text; the text alone is the cause.
constexpr std::string_view kPluginFailurePrefix =
    "Getting metadata from plugin failed with error: ";

// Resolves the options and the context into the gRPC call's context.
Error PrepareContext(const ContextPtr& ctx, const std::vector<CallOption>& opts, CallInfo* ci,
                     grpc::ClientContext* cc, bool* deadline_from_ctx,
                     const std::shared_ptr<SendGate>& gate) {
  for (const auto& o : opts) {
    if (o) o(ci);
  }
  Metadata md = FromOutgoingContext(ctx);
  JoinMetadata(&md, ci->metadata);
  if (Error err = internal::ValidateMetadata(md)) return err;
  for (const auto& [k, vs] : md) {
    for (const auto& v : vs) cc->AddMetadata(k, v);
  }
  std::optional<std::chrono::system_clock::time_point> deadline = ctx->SystemDeadline();
  *deadline_from_ctx = deadline.has_value();
  if (ci->deadline && (!deadline || *ci->deadline < *deadline)) {
    deadline = ci->deadline;
    *deadline_from_ctx = false;
  }
  if (deadline) cc->set_deadline(*deadline);
  cc->set_credentials(WithSendGate(ci->credentials, gate));
  if (ci->wait_for_ready) cc->set_wait_for_ready(*ci->wait_for_ready);
  for (const auto& fn : ci->adjust) fn(cc);
  return {};
}

// The status a finished call reports: a cancellation that our own context
// or the channel's close caused reads as that cause; a call that never went
// out (`went_out` false) and failed in a credential plug-in reports the
// plug-in's own text.
Status FinalStatus(const grpc::Status& gs, const ContextPtr& ctx, bool channel_closed,
                   bool deadline_from_ctx, bool went_out) {
  if (gs.error_code() == grpc::StatusCode::CANCELLED) {
    if (Error e = ctx->Err()) return FromContextError(e);
    if (channel_closed) return StatusFromError(ErrClientConnClosing());
  }
  if (gs.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && deadline_from_ctx) {
    return Status(Code::kDeadlineExceeded, platform::ErrDeadlineExceeded().message());
  }
  if (!went_out && gs.error_code() == grpc::StatusCode::UNAVAILABLE &&
      gs.error_message().starts_with(kPluginFailurePrefix)) {
    return Status(Code::kUnavailable, gs.error_message().substr(kPluginFailurePrefix.size()));
  }
  return internal::FromGrpc(gs);
}

// The window each stream starts with, unless the caller sets its own.
// gRPC's 64 KiB holds a server-streaming call of responses near that size
// to about one response in flight, a round trip through the proxy each;
// its estimate of the connection's capacity grows the connection's window
// but not the stream's first.
constexpr int kStreamWindow = 1 << 20;

grpc::ChannelArguments WithStreamWindow(const grpc::ChannelArguments& args) {
  grpc::ChannelArguments out = args;
  const grpc_channel_args c = args.c_channel_args();
  for (size_t i = 0; i < c.num_args; ++i) {
    if (std::string_view(c.args[i].key) == GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES) return out;
  }
  out.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindow);
  return out;
}

Error StartError(const ContextPtr& ctx, Channel::Impl& ch) {
  if (ch.Closed()) return ErrClientConnClosing();
  if (Error e = ctx->Err()) return FromContextError(e).Err();
  return {};
}

// How long CloseSend waits for the half-close to be taken: long enough for
// any live connection, short enough that a stuck one cannot hold up a
// shutdown.
constexpr auto kHalfCloseWait = std::chrono::seconds(1);

// One streaming call. The reactor owns itself from StartCall until OnDone;
// the user's handle shares it so that results stay readable afterwards.
class StreamCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  StreamCall(ContextPtr ctx, std::shared_ptr<Channel::Impl> ch, bool client_streams)
      : ctx_(std::move(ctx)), ch_(std::move(ch)), client_streams_(client_streams) {}

  grpc::ClientContext cc;
  bool deadline_from_ctx = false;
  const std::shared_ptr<SendGate> gate = std::make_shared<SendGate>();

  // Registers the cancellation paths and starts the call.
  void Start(const std::shared_ptr<StreamCall>& self, const std::string& method) {
    self_ = self;
    {
      internal::IntoGrpc g(this);
      ch_->stub.PrepareBidiStreamingCall(&cc, method, grpc::StubOptions(), this);
      AddHold();
    }
    std::weak_ptr<StreamCall> weak = self;
    auto cancel = [weak] {
      if (auto s = weak.lock()) {
        internal::IntoGrpc g(s.get());
        s->cc.TryCancel();
      }
    };
    ctx_handle_ = ctx_->OnDone(cancel);
    close_handle_ = ch_->closed_ctx->OnDone(cancel);
    internal::IntoGrpc g(this);
    StartCall();
  }

  ContextPtr Context() const { return ctx_; }

  // Waits until the call has gone out to the server, or has ended before
  // that. A call that cannot go out (no connection, a failed handshake, a
  // failed per-call credential, a cancelled context) ends with gRPC's
  // status, which is then the stream's creation error, as callers that
  // retry stream creation expect. Once the call is out, every failure,
  // including a server's answer with a status alone, arrives on receive.
  Error WaitStarted() {
    if (gate->Wait()) return {};
    Release();
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return done_; });
    Status s = Final();
    return s.ok() ? platform::ErrEOF() : s.Err();
  }

  Result<Metadata> Header() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return header_seen_ || done_; });
    if (header_done_) return header_;
    return Metadata();
  }

  Metadata Trailer() {
    std::lock_guard<std::mutex> l(mu_);
    return trailer_;
  }

  // Waits, boundedly, until gRPC has taken the half-close: a caller that
  // closes the channel next would otherwise cancel the call while the
  // half-close still waits to be written, and it would never go out.
  Error CloseSend() {
    {
      std::lock_guard<std::mutex> sl(start_mu_);
      if (released_ || writes_done_) return {};
      writes_done_ = true;
      internal::IntoGrpc g(this);
      StartWritesDone();
    }
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, kHalfCloseWait, [&] { return half_close_done_ || done_; });
    return {};
  }

  Error SendMsg(const google::protobuf::Message& m) {
    {
      std::lock_guard<std::mutex> sl(start_mu_);
      if (writes_done_) {
        return NewStatusError(Code::kInternal, "SendMsg called after CloseSend");
      }
      if (released_) return EndOfSend();
      // The previous write has completed: one sender at a time, and each
      // send waits for its own write.
      if (Error err = internal::Encode(m, &write_buf_)) return err;
      {
        std::lock_guard<std::mutex> l(mu_);
        write_pending_ = true;
      }
      internal::IntoGrpc g(this);
      StartWrite(&write_buf_);
    }
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !write_pending_; });
    if (!write_ok_) return EndOfSend();
    return {};
  }

  Error RecvMsg(google::protobuf::Message* m) {
    return RecvWire([m](std::string_view wire) { return prototext::Unmarshal(wire, m); });
  }

  // Reads run ahead of the caller: each completed read is queued and the
  // next one started from its reaction, up to kReadAhead messages waiting,
  // so the transport keeps filling buffers while the caller decodes. The
  // caller waits (and is woken) only when nothing is queued.
  Error RecvWire(WireDecoder decode) {
    bool got = false;
    {
      std::unique_lock<std::mutex> sl(start_mu_);
      // Once released (a failed read, a decode error, a cancel), nothing
      // more is handed out: what is queued is dropped with the call.
      if (!released_) {
        if (!read_started_) {
          read_started_ = true;
          StartNextRead();
        }
        sl.unlock();
        bool restart = false;
        {
          std::unique_lock<std::mutex> l(mu_);
          if (queued_.empty() && !read_ended_) {
            recv_waiting_ = true;
            cv_.wait(l, [&] { return !queued_.empty() || read_ended_; });
            recv_waiting_ = false;
          }
          if (!queued_.empty()) {
            got_buf_.Swap(&queued_.front());
            queued_.pop_front();
            got = true;
            // The reaction left the reading to us when the queue was full.
            restart = read_paused_;
            read_paused_ = false;
          }
        }
        if (restart) {
          sl.lock();
          if (!released_) StartNextRead();
          sl.unlock();
        }
      }
    }
    if (got) {
      Error err = internal::DecodeWire(got_buf_, &slices_, &flat_, decode);
      got_buf_.Clear();
      if (err) {
        {
          std::lock_guard<std::mutex> dl(mu_);
          decode_error_ = err;
        }
        Cancel();
      }
      return err;
    }
    Release();
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return done_; });
    if (decode_error_) return decode_error_;
    Status s = Final();
    if (s.ok()) return platform::ErrEOF();
    return s.Err();
  }

  void Cancel() {
    {
      internal::IntoGrpc g(this);
      cc.TryCancel();
    }
    Release();
  }

  bool Released() {
    std::lock_guard<std::mutex> sl(start_mu_);
    return released_;
  }

  // The user's handle is going away; from now on the call's own hold may be
  // the last.
  void HandleGone() {
    std::lock_guard<std::mutex> l(mu_);
    handle_alive_ = false;
  }

  // gRPC reactions: they only record and wake.
  void OnReadInitialMetadataDone(bool ok) override {
    internal::TakeBack(this);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ok) header_ = internal::FromGrpcMetadata(cc.GetServerInitialMetadata());
      header_done_ = ok;
      header_seen_ = true;
      cv_.notify_all();
    }
    gate->Settle();
  }
  void OnWritesDoneDone(bool) override {
    internal::TakeBack(this);
    std::lock_guard<std::mutex> l(mu_);
    half_close_done_ = true;
    cv_.notify_all();
  }
  void OnWriteDone(bool ok) override {
    internal::TakeBack(this);
    std::lock_guard<std::mutex> l(mu_);
    write_pending_ = false;
    write_ok_ = ok;
    cv_.notify_all();
  }
  void OnReadDone(bool ok) override {
    internal::TakeBack(this);
    bool next = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ok) {
        queued_.emplace_back();
        queued_.back().Swap(&read_buf_);
        next = queued_.size() < kReadAhead;
        read_paused_ = !next;
      } else {
        read_ended_ = true;
      }
      if (recv_waiting_) cv_.notify_all();
    }
    // A reaction may start the next operation without a hold; read_buf_ is
    // ours again until then, as nobody else starts a read while one of
    // ours is in flight or about to be.
    if (next) {
      internal::IntoGrpc g(this);
      StartRead(&read_buf_);
    }
  }
  void OnDone(const grpc::Status& s) override {
    internal::TakeBack(this);
    ctx_handle_.Remove();
    close_handle_.Remove();
    std::shared_ptr<StreamCall> keep;
    {
      std::lock_guard<std::mutex> l(mu_);
      status_ = s;
      trailer_ = internal::FromGrpcMetadata(cc.GetServerTrailingMetadata());
      done_ = true;
      // The waiter woken here may drop its handle, its channel and its
      // server at once, so the hold is let go while the lock still keeps
      // the handle alive. Without a handle the hold may be the last on the
      // channel, which must not go on a gRPC thread.
      if (handle_alive_) {
        self_.reset();
      } else {
        keep = std::move(self_);
      }
      cv_.notify_all();
    }
    internal::ReleaseOutsideReactions(std::move(keep));
  }

 private:
  // Gives up the hold that lets operations start from outside reactions;
  // afterwards no operation starts and OnDone may run.
  void Release() {
    std::lock_guard<std::mutex> sl(start_mu_);
    if (released_) return;
    released_ = true;
    internal::IntoGrpc g(this);
    RemoveHold();
  }

  // Starts a read into read_buf_ from outside the reactions; start_mu_ is
  // held, the call is not released and no read is in flight.
  void StartNextRead() {
    internal::IntoGrpc g(this);
    StartRead(&read_buf_);
  }

  // A send on a call that has ended. When only the server streams, the
  // request's fate is the call's status, which RecvMsg reports.
  Error EndOfSend() const { return client_streams_ ? platform::ErrEOF() : Error(); }

  Status Final() const {
    return FinalStatus(status_, ctx_, ch_->Closed(), deadline_from_ctx, gate->Sent());
  }

  const ContextPtr ctx_;
  const std::shared_ptr<Channel::Impl> ch_;
  const bool client_streams_;
  std::shared_ptr<StreamCall> self_;
  platform::CallbackHandle ctx_handle_, close_handle_;

  std::mutex start_mu_;  // serialises starting operations against Release
  bool released_ = false;
  bool writes_done_ = false;
  bool read_started_ = false;  // the first read has been started

  std::mutex mu_;
  std::condition_variable cv_;
  bool header_seen_ = false, header_done_ = false;
  Metadata header_;
  grpc::ByteBuffer write_buf_, read_buf_;
  bool write_pending_ = false, write_ok_ = false;
  bool half_close_done_ = false;
  // Completed reads not yet taken, oldest first. With kReadAhead of them
  // waiting no read is in flight (read_paused_), and the caller starts the
  // next as it takes one; read_ended_ once a read has failed.
  static constexpr size_t kReadAhead = 4;
  std::deque<grpc::ByteBuffer> queued_;
  bool read_paused_ = false, read_ended_ = false;
  bool recv_waiting_ = false;
  // Owned by the one receiving task: the message being decoded and the
  // room its bytes are joined in.
  grpc::ByteBuffer got_buf_;
  std::vector<grpc::Slice> slices_;
  std::string flat_;
  Error decode_error_;
  bool done_ = false;
  bool handle_alive_ = true;  // the user's handle holds the call too
  grpc::Status status_;
  Metadata trailer_;
};

class GrpcClientStream final : public ClientStream {
 public:
  explicit GrpcClientStream(std::shared_ptr<StreamCall> call) : call_(std::move(call)) {}
  ~GrpcClientStream() override {
    call_->HandleGone();
    if (!call_->Released()) call_->Cancel();
  }
  Result<Metadata> Header() override { return call_->Header(); }
  Metadata Trailer() override { return call_->Trailer(); }
  Error CloseSend() override { return call_->CloseSend(); }
  ContextPtr Context() override { return call_->Context(); }
  Error SendMsg(const google::protobuf::Message& m) override { return call_->SendMsg(m); }
  Error RecvMsg(google::protobuf::Message* m) override { return call_->RecvMsg(m); }
  Error RecvWire(WireDecoder decode) override { return call_->RecvWire(decode); }
  void Cancel() override { call_->Cancel(); }

 private:
  std::shared_ptr<StreamCall> call_;
};

// The completion of one unary call, shared with gRPC's callback.
struct UnaryState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
};

}  // namespace

Result<std::shared_ptr<Channel>> Channel::Dial(std::string target,
                                               std::shared_ptr<grpc::ChannelCredentials> creds,
                                               const grpc::ChannelArguments& args) {
  auto [network, address] = DialAddress(target);
  if (Error err = platform::CheckDial(network, address)) return err;
  if (!creds) return platform::NewError("grpc: no transport security set");
  std::shared_ptr<grpc::Channel> ch;
  {
    internal::IntoGrpc g;
    ch = grpc::CreateCustomChannel(target, creds, WithStreamWindow(args));
  }
  if (!ch) return platform::NewError("grpc: cannot create a channel to " + target);
  return std::shared_ptr<Channel>(new Channel(std::move(target), std::move(ch)));
}

Channel::Channel(std::string target, std::shared_ptr<grpc::Channel> ch)
    : target_(std::move(target)), channel_(ch), impl_(std::make_unique<Impl>(std::move(ch))) {}

Channel::~Channel() {
  impl_->close();
  // A stream let go on the release thread may hold gRPC's channel too; its
  // count then moves inside libgrpc++ as well, where no race detector sees
  // it. Ending these holds on the same thread keeps the ends in one order.
  internal::ReleaseOutsideReactions(std::move(channel_));
  internal::ReleaseOutsideReactions(std::shared_ptr<Impl>(std::move(impl_)));
}

Error Channel::Close() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->closed) return ErrClientConnClosing();
    impl_->closed = true;
  }
  impl_->close();
  return {};
}

Error Channel::Invoke(ContextPtr ctx, std::string_view method, const google::protobuf::Message& req,
                      google::protobuf::Message* resp, const std::vector<CallOption>& opts) {
  if (Error err = StartError(ctx, *impl_)) return err;
  CallInfo ci;
  grpc::ClientContext cc;
  bool deadline_from_ctx = false;
  auto gate = std::make_shared<SendGate>();
  if (Error err = PrepareContext(ctx, opts, &ci, &cc, &deadline_from_ctx, gate)) return err;
  grpc::ByteBuffer req_buf, resp_buf;
  if (Error err = internal::Encode(req, &req_buf)) return err;

  auto state = std::make_shared<UnaryState>();
  auto cancel = [&cc] {
    internal::IntoGrpc g(&cc);
    cc.TryCancel();
  };
  platform::CallbackHandle h1 = ctx->OnDone(cancel);
  platform::CallbackHandle h2 = impl_->closed_ctx->OnDone(cancel);
  // Made before the hand-off: gRPC runs it on its own thread, where it reads
  // its capture before it can take anything back.
  std::function<void(grpc::Status)> done = [state](grpc::Status s) {
    internal::TakeBack(state.get());
    std::lock_guard<std::mutex> l(state->mu);
    state->status = std::move(s);
    state->done = true;
    state->cv.notify_all();
  };
  {
    internal::IntoGrpc g(state.get());
    impl_->stub.UnaryCall(&cc, std::string(method), grpc::StubOptions(), &req_buf, &resp_buf,
                          std::move(done));
  }
  {
    std::unique_lock<std::mutex> l(state->mu);
    state->cv.wait(l, [&] { return state->done; });
  }
  // The callbacks capture `cc`: they must be gone before it is.
  h1.Remove();
  h2.Remove();
  if (ci.header_out) *ci.header_out = internal::FromGrpcMetadata(cc.GetServerInitialMetadata());
  if (ci.trailer_out) *ci.trailer_out = internal::FromGrpcMetadata(cc.GetServerTrailingMetadata());
  Status s = FinalStatus(state->status, ctx, impl_->Closed(), deadline_from_ctx, gate->Sent());
  if (!s.ok()) return s.Err();
  return internal::Decode(resp_buf, resp);
}

Result<std::unique_ptr<ClientStream>> Channel::NewStream(ContextPtr ctx, const StreamDesc& desc,
                                                         std::string_view method,
                                                         const std::vector<CallOption>& opts) {
  if (Error err = StartError(ctx, *impl_)) return err;
  std::shared_ptr<Impl> impl(shared_from_this(), impl_.get());
  auto call = std::make_shared<StreamCall>(ctx, impl, desc.client_streams);
  CallInfo ci;
  if (Error err = PrepareContext(ctx, opts, &ci, &call->cc, &call->deadline_from_ctx, call->gate)) {
    return err;
  }
  call->Start(call, std::string(method));
  auto stream = std::make_unique<GrpcClientStream>(call);
  if (Error err = call->WaitStarted()) return err;
  return std::unique_ptr<ClientStream>(std::move(stream));
}

}  // namespace zb::rpcstack
