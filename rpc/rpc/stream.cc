/*
 * Carries one bidirectional message stream over a single RPC call, for both the client and the
 * server side. Callers never write to the wire themselves: sendProto, CloseSend, Abort and the
 * quota calls queue commands under mu, and one detached sender thread takes them in order, numbers
 * them and sends them. In the other direction recvIncoming checks each arriving packet, applies
 * its tokens and closing flags, and queues its payload for RecvProto. Tokens limit how much a side
 * may send before the reader grants more. The sender ends on an abort or once both directions are
 * closed, and serverHandler waits for that before it completes the call.
 */
#include "rpc/rpc/stream.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <atomic>
#include <climits>
#include <thread>
#include <utility>

#include "base/log/log.h"
#include "base/rpcstatus/rpcstatus.h"
#include "observe/requestz/requestz.h"
#include "platform/fmt.h"
#include "platform/prototext/codec.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/server.h"
#include "rpc/schema/status.h"

namespace zb::rpc {

namespace {

clientStreamSendFunc* g_clientSend = nullptr;
const platform::HtmlTemplate* g_templates = nullptr;

status::StatusPtr rpcStatus(int64_t code, std::string msg) {
  return std::make_shared<status::Status>(rpcstatus::RPCSpace(), code, std::move(msg));
}

std::string headerText(const ::rpc::StreamHeader* hdr) {
  if (hdr == nullptr) return "<nil>";
  return platform::Sprintf("{sequence:%d tokens:%d end_of_data:%t end_of_stream:%t pure:%t}",
                           hdr->sequence(), hdr->tokens(), hdr->end_of_data(), hdr->end_of_stream(),
                           hdr->pure_control_message());
}

// A trace entry that renders the stream when the trace is shown; it does not
// keep the stream (or its call) alive.
class lazyStream final : public requestz::EventValue {
 public:
  explicit lazyStream(std::weak_ptr<streamImpl> s) : s_(std::move(s)) {}
  std::string String() const override {
    auto s = s_.lock();
    return s ? s->String() : "rpc.streamImpl(gone)";
  }
  std::optional<platform::SafeHtml> HTML() const override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    return s->HTML();
  }

 private:
  std::weak_ptr<streamImpl> s_;
};

// Gives -1 when the descriptor is missing or the option's bit is not set. Below, a negative count
// means no token limit, while 0 is a real limit that holds back sending until the peer grants
// tokens.
int64_t orDefault(const StreamDesc* sd, int32_t bit, int64_t v) {
  return sd && (sd->OptionalFields & bit) ? v : -1;
}

}  // namespace

// Sender threads read this function without a lock, so install it before client streams start.
// With no function, or an empty one, sendOutgoing returns an error and the stream aborts.
void SetClientStreamSend(clientStreamSendFunc f) {
  // One holder for the process: start-up installs the path, tests may put
  // a fake peer in its place.
  if (g_clientSend == nullptr) g_clientSend = new clientStreamSendFunc;
  *g_clientSend = std::move(f);
}

// Turns any error into the status that ends a stream. A status already carried by the error wins,
// then cancellation and deadline errors get their RPC codes, and other errors are wrapped as an
// application status with the error text in it. A nil error stops the process.
status::StatusPtr abortStatus(const platform::Error& err) {
  if (!err) log::Fatalf("Abort called with nil error");
  if (auto [st, ok] = status::FromError(err); ok && st) return st;
  if (err.Is(platform::ErrCanceled())) return rpcStatus(rpcstatus::kCancelled, "");
  if (err.Is(platform::ErrDeadlineExceeded())) return rpcStatus(rpcstatus::kDeadlineExceeded, "");
  auto st = std::make_shared<status::Status>(rpcstatus::ZeroAPPSpace(), 1,
                                             platform::Sprintf("stream aborted: %v", err));
  status::SetCanonicalCode(*st, 2);
  return st;
}

streamImpl::streamImpl(Call* c, bool server) : isServer(server), call(c) {}

// Messages that were received but never read, and those queued but never sent, still belong to the
// stream and are freed here. This also covers commands queued after the sender had ended.
streamImpl::~streamImpl() {
  for (Message*& m : recv) msgfree(m);
  for (senderCmd& cmd : send) {
    if (cmd.msg) msgfree(cmd.msg);
  }
}

namespace {

// Builds the stream for one side and ties it to its call. The sender starts last because it needs
// shared ownership of the stream, which does not exist during construction, and because the fields
// set here without mu must be complete before the thread runs.
streamRef makeStream(Call* c, const StreamDesc* sd, bool server) {
  auto s = std::make_shared<streamImpl>(c, server);
  // Without a descriptor or a unit, tokens count payload bytes. A unit other than BYTE makes each
  // message cost one token.
  s->quotaBytes = sd == nullptr || sd->TokenUnit.empty() || sd->TokenUnit == "BYTE";
  if (sd) s->streamType = server ? sd->ClientMessageType : sd->ServerMessageType;
  s->initialClientTokens =
      orDefault(sd, kStreamClientInitialTokens, sd ? sd->ClientInitialTokens : 0);
  s->initialServerTokens =
      orDefault(sd, kStreamServerInitialTokens, sd ? sd->ServerInitialTokens : 0);
  // Each side spends its own count and refills the peer's. With a server count of 1000 and no
  // client count, the server gets own = 1000 and peers = -1, so its sends are limited but its
  // reads grant nothing.
  int64_t own = server ? s->initialServerTokens : s->initialClientTokens;
  int64_t peers = server ? s->initialClientTokens : s->initialServerTokens;
  s->useTokens = own >= 0;
  s->peerUseTokens = peers >= 0;
  s->tokens = own;
  // The client's sequence 0 is its opening request.
  s->numSend = server ? 0 : 1;
  {
    std::lock_guard<std::mutex> l(c->mu);
    c->bidiStream = s.get();
    // The call owns the stream through this pointer, while the stream has only a plain pointer
    // back, so the two do not keep each other alive in a cycle.
    c->bidiStreamHold = s;
    c->bidiStreaming = true;
    if (sd) c->sd = sd;
  }
  s->startSender();
  return s;
}

}  // namespace

streamRef newServerStream(Call* c, const StreamDesc* sd) { return makeStream(c, sd, true); }
streamRef newClientStream(Call* c, const StreamDesc* sd) { return makeStream(c, sd, false); }

// Does not lock mu, and must not start to: many log lines in this class call it while they hold
// mu.
std::string streamImpl::String() const {
  return platform::Sprintf("rpc.streamImpl(%s)", call->String());
}

// Copies the token count under mu and renders after releasing it, so a slow render does not block
// the stream. The caller must not hold mu. If the template is not prepared or fails, the page
// shows a short error text instead.
platform::SafeHtml streamImpl::HTML() const {
  flowData d;
  {
    std::lock_guard<std::mutex> l(mu);
    d.AvailableTokens = tokens;
  }
  platform::SafeHtml out;
  platform::Error err = g_templates ? g_templates->ExecuteHtml(&out, "flow", d)
                                    : platform::NewError("template \"flow\" not prepared");
  if (err) {
    log::Errorf("error rendering streamImpl HTML: %v", err);
    std::string name = call->sd ? call->sd->StreamName : call->Method();
    return platform::SafeHtml::FromText("error in " + name);
  }
  return out;
}

// A repeated call is logged as a bug, yet the new values still replace the old ones.
void streamImpl::initPeer(std::optional<rpctypes::NetAddr> addr, const rpctypes::Peer& p) {
  std::lock_guard<std::mutex> l(mu);
  if (peerInited) log::Errorf("BUG: %s: peer already inited for stream", call->String());
  peer = p;
  raddr = std::move(addr);
  peerInited = true;
}

std::tuple<rpctypes::Peer, std::optional<rpctypes::NetAddr>, bool> streamImpl::Peer() const {
  std::lock_guard<std::mutex> l(mu);
  return {peer, raddr, peerInited};
}

// The flag tells no limit from an empty budget: {0, false} means sends are not limited, {0, true}
// means the next message that needs tokens has to wait.
std::pair<int64_t, bool> streamImpl::SendQuota() const {
  std::lock_guard<std::mutex> l(mu);
  if (!useTokens) return {0, false};
  return {tokens, true};
}

// Grants the peer extra tokens on top of those RecvProto gives back for each message read. The
// sender adds the grants together, so a call here need not cause a packet.
void streamImpl::AddRecvQuota(int64_t n) {
  std::lock_guard<std::mutex> l(mu);
  if (!peerUseTokens || finished()) return;
  senderCmd cmd;
  cmd.kind = senderCmd::kAddRecvQuota;
  cmd.n = n;
  sendCmd(std::move(cmd));
}

// Goes through the queue like a send, so it takes effect after the grants queued before it.
// Lowering the threshold does not flush tokens already pending; they are looked at again with the
// next grant.
void streamImpl::SetRecvQuotaUpdateThreshold(int64_t n) {
  std::lock_guard<std::mutex> l(mu);
  if (finished()) return;
  senderCmd cmd;
  cmd.kind = senderCmd::kSetThreshold;
  cmd.n = n;
  sendCmd(std::move(cmd));
}

// The caller must hold mu, which guards the queue.
void streamImpl::sendCmd(senderCmd cmd) {
  send.push_back(std::move(cmd));
  sendCond.notify_all();
}

void streamImpl::setServerReady() {
  std::lock_guard<std::mutex> l(mu);
  serverReady = true;
  serverCond.notify_all();
}

// Adds the time since start to a counter that several threads may update at once. A failed
// exchange reloads old, so each retry adds to the latest value and no update is lost.
void streamImpl::addElapsed(platform::Duration* counter,
                            std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::duration_cast<platform::Duration>(std::chrono::steady_clock::now() - start);
  std::atomic_ref<platform::Duration> a(*counter);
  platform::Duration old = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(old, old + d, std::memory_order_relaxed)) {
  }
}

::rpc::StreamHeader streamImpl::openingHeader() const {
  ::rpc::StreamHeader h;
  h.set_sequence(0);
  // A direction without a limit is sent as -1, which the receiving server treats just like an
  // absent field.
  h.set_initial_client_tokens(initialClientTokens);
  h.set_initial_server_tokens(initialServerTokens);
  h.set_message_based_tokens(!quotaBytes);
  h.set_pure_control_message(true);
  return h;
}

// Client and server report the same four facts in separate ranges: client bits 0 to 3 correspond
// to server bits 23 to 26. A client limited by bytes sets bit 3, a server limited by bytes sets
// bit 26.
rpcstats::PlinketFeature streamImpl::featureBits(bool client) const {
  auto bit = [](int n) { return rpcstats::PlinketFeature{1} << n; };
  rpcstats::PlinketFeature bits = 0;
  std::lock_guard<std::mutex> l(mu);
  if (abortStatus) {
    if (abortStatus->code == 1) {
      bits |= client ? bit(0) : bit(23);
    } else {
      bits |= client ? bit(1) : bit(24);
    }
  }
  if (useTokens) {
    if (!quotaBytes) {
      bits |= client ? bit(2) : bit(25);
    } else {
      bits |= client ? bit(3) : bit(26);
    }
  }
  return bits;
}

// ---- receiving

bool streamImpl::recvIncoming(const ::rpc::StreamHeader* hdr, Message* m) {
  if (auto v = log::V(2)) {
    v.Infof("%v.recvIncoming(%v, %p)", String(), headerText(hdr), static_cast<const void*>(m));
  }
  std::unique_lock<std::mutex> l(mu);
  // A server holds back even the first packet until serverHandler calls setServerReady. The wait
  // releases mu, so the stream stays usable meanwhile.
  if (isServer) {
    while (!serverReady) {
      if (auto v = log::V(2)) v.Infof("%v.recvIncoming wait for server", String());
      serverCond.wait(l);
    }
  }
  // This function owns m on every path: it is either freed or put on recv. Packets that arrive
  // after an abort are dropped, and true tells the caller that receiving is over.
  if (abortStatus) {
    if (auto v = log::V(2)) {
      v.Infof("%v skipping incoming packet after abort: %v", String(),
              status::String(abortStatus.get()));
    }
    l.unlock();
    msgfree(m);
    return true;
  }
  l.unlock();

  // Call this only with mu released, because Abort locks it.
  auto refuse = [&](status::StatusPtr st) {
    Abort(status::Err(st));
    msgfree(m);
    return true;
  };
  if (m->signed_ != call->signed_ || m->encrypted != call->encrypted) {
    auto st = rpcStatus(
        rpcstatus::kError,
        platform::Sprintf("unexpected security level for stream message: call.signed/msg.signed = "
                          "%t/%t; call.encrypted/msg.encrypted =%t/%t",
                          call->signed_, m->signed_, call->encrypted, m->encrypted));
    log::Errorf("%v", status::String(st.get()));
    if (log::V(3)) log::Errorf("call = %s, msg = %s", call->String(), m->String());
    return refuse(st);
  }
  // A packet without a header counts as sequence 0, so it can only pass as the first one. If
  // numRecv is 2, a packet numbered 3 or a repeated 1 aborts the stream.
  int64_t seq = hdr ? hdr->sequence() : 0;
  if (seq != numRecv) {
    auto st = rpcStatus(rpcstatus::kError,
                        platform::Sprintf("stream out of order: want %d got %d", numRecv, seq));
    log::Errorf("%v", status::String(st.get()));
    return refuse(st);
  }
  numRecv++;
  // The peer's end of stream becomes a local abort with its status. A missing or OK status is
  // turned into an error, so that readers do not take an early end for success.
  if (hdr && hdr->end_of_stream()) {
    status::StatusPtr peerSt = hdr->has_status() ? status::FromProto(hdr->status()) : nullptr;
    if (peerSt && peerSt->code != 0) {
      Abort(status::Err(peerSt));
    } else {
      Abort(status::Err(rpcStatus(rpcstatus::kError, "EndOfStream received with status OK")));
    }
  }

  l.lock();
  // The client's first packet settles the token terms for both directions, replacing the server's
  // defaults. Absent counts become -1.
  if (isServer && seq == 0) {
    int64_t d = hdr && hdr->has_initial_client_tokens() ? hdr->initial_client_tokens() : -1;
    int64_t e = hdr && hdr->has_initial_server_tokens() ? hdr->initial_server_tokens() : -1;
    bool msgBased = hdr && hdr->message_based_tokens();
    if (auto v = log::V(2)) {
      v.Infof("current client/server/bytes quota config %d/%d/%t; new %d/%d/%t",
              initialClientTokens, initialServerTokens, quotaBytes, d, e, !msgBased);
    }
    // A server that limits the client direction refuses to have it switched
    // off (-1) as much as to have it raised.
    if (initialClientTokens >= 0 && (d < 0 || initialClientTokens < d)) {
      int64_t most = initialClientTokens;
      l.unlock();
      return refuse(rpcStatus(
          rpcstatus::kNoSuchMethod,
          platform::Sprintf("client requests %d initial tokens but server permits at most %d", d,
                            most)));
    }
    initialClientTokens = d;
    peerUseTokens = d >= 0;
    initialServerTokens = e;
    tokens = e;
    useTokens = e >= 0;
    // The unit matters only if at least one direction counts tokens; otherwise a mismatch is
    // harmless and ignored.
    if ((d >= 0 || e >= 0) && !msgBased != quotaBytes) {
      bool qb = quotaBytes;
      l.unlock();
      return refuse(rpcStatus(
          rpcstatus::kNoSuchMethod,
          platform::Sprintf("client token unit (bytes=%t) doesn't match server's (bytes=%t)",
                            !msgBased, qb)));
    }
    tokenCond.notify_all();
    if ((d >= 0 || e >= 0)) {
      std::shared_ptr<rpctrace::Trace> tr;
      {
        // Here call->mu is taken while mu is held. Code that locks them in the opposite order
        // could deadlock with this.
        std::lock_guard<std::mutex> cl(call->mu);
        tr = call->trace;
      }
      if (tr) tr->LazyLog(std::make_shared<lazyStream>(weak_from_this()), false);
    }
  }
  if (hdr && hdr->tokens() > 0) {
    tokens += hdr->tokens();
    tokenCond.notify_all();
  }
  if (isServer) {
    runHooks(call, hookMessageReceived, &m->hd);
  } else {
    runHooksLocked(call, hookMessageReceived, &m->hd);
  }
  // Control packets have had their effect through the header by now and never reach RecvProto.
  if (hdr && hdr->pure_control_message()) {
    msgfree(m);
  } else {
    if (auto v = log::V(2)) v.Infof("s.recv.pushBack(%d bytes)", m->pay.size());
    recv.push_back(m);
    recvCond.notify_all();
  }
  if (!recvClosed && hdr && hdr->end_of_data()) {
    recvClosed = true;
    recvCond.notify_all();
  }
  // With both directions closed the sender has no more work, so it is told to stop.
  if (recvClosed && sendClosed) sendCmd(senderCmd{});
  return recvClosed;
}

// Waits for the next message and decodes it into m. Queued messages are handed out before an abort
// status or end of data is reported, so data that arrived in time is not lost.
platform::Error streamImpl::RecvProto(google::protobuf::Message* m) {
  if (auto v = log::V(2)) v.Infof("%v.RecvProto %s", String(), m->GetTypeName());
  auto start = std::chrono::steady_clock::now();
  struct elapsed {
    streamImpl* s;
    std::chrono::steady_clock::time_point start;
    ~elapsed() { s->addElapsed(&s->call->elapsedOnRecv, start); }
  } e{this, start};
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    if (!recv.empty()) {
      // Must be worked out before the pop: the message is the last one if it is alone in the queue
      // and the peer has ended its data.
      bool last = recv.size() == 1 && recvClosed;
      Message* msg = recv.front();
      recv.pop_front();
      // Tokens go back when a message is read, not when it arrives, so a slow reader slows the
      // sender down. In byte mode a 300-byte message returns 300 tokens, otherwise it returns 1.
      if (peerUseTokens && !finished()) {
        senderCmd cmd;
        cmd.kind = senderCmd::kAddRecvQuota;
        cmd.n = quotaBytes ? static_cast<int64_t>(msg->pay.size()) : 1;
        sendCmd(std::move(cmd));
      }
      // decode may call Abort, which locks mu, so the lock has to go first.
      l.unlock();
      platform::Error err = decode(m, msg, last);
      msgfree(msg);
      if (!err) {
        if (auto v = log::V(2)) v.Infof("%v.RecvProto -> return data", String());
      }
      return err;
    }
    if (abortStatus) {
      status::StatusPtr st = abortStatus;
      l.unlock();
      if (auto v = log::V(2))
        v.Infof("%v.RecvProto -> return %v", String(), status::String(st.get()));
      return status::Err(st);
    }
    if (recvClosed) {
      l.unlock();
      if (auto v = log::V(2)) v.Infof("%v.RecvProto -> return EOF", String());
      return platform::ErrEOF();
    }
    if (auto v = log::V(2)) v.Infof("%v.RecvProto waiting", String());
    recvCond.wait(l);
  }
}

platform::Error streamImpl::decode(google::protobuf::Message* m, Message* msg, bool last) {
  std::string_view pay(reinterpret_cast<const char*>(msg->pay.data()), msg->pay.size());
  google::protobuf::Message* into = m;
  // The caller may pass a wrapper type that holds either a stream message or the final result. The
  // payload is then decoded into the matching field, chosen by whether this is the last message. A
  // type equal to the stream's own is decoded directly.
  if (streamType && m->GetDescriptor() != streamType->GetDescriptor()) {
    if (platform::Error err = mixedResultMessage(*m)) {
      if (auto v = log::V(2)) v.Infof("%v.RecvProto -> incompatible legacy stream", String());
      Abort(err);
      return err;
    }
    const google::protobuf::Descriptor* d = m->GetDescriptor();
    const google::protobuf::FieldDescriptor* f =
        d->FindFieldByName(last ? "result_message" : "stream_message");
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated()) {
      platform::Error err = platform::NewError(platform::Sprintf(
          "incompatible legacy stream message: field %s is not a single message", f->full_name()));
      Abort(err);
      return err;
    }
    into = m->GetReflection()->MutableMessage(m, f);
  }
  // A payload that cannot be parsed ends the whole stream, not just this read.
  if (platform::Error err = prototext::Unmarshal(pay, into)) {
    if (auto v = log::V(2)) v.Infof("%v.RecvProto -> unmarshal error", String());
    Abort(err);
    return err;
  }
  return platform::Error();
}

// ---- sending

platform::Error streamImpl::sendProto(const google::protobuf::Message& m, bool block) {
  if (auto v = log::V(2)) v.Infof("%v.sendProto %s", String(), m.GetTypeName());
  auto start = std::chrono::steady_clock::now();
  struct elapsed {
    streamImpl* s;
    std::chrono::steady_clock::time_point start;
    ~elapsed() { s->addElapsed(&s->call->elapsedOnSend, start); }
  } e{this, start};

  // This call also caches the sizes that the serialization below relies on, so m must not change
  // in between.
  size_t size = m.ByteSizeLong();
  if (!m.IsInitialized() || size > static_cast<size_t>(INT_MAX)) {
    platform::Result<std::string> r = prototext::Marshal(m);
    platform::Error err =
        r.ok() ? platform::NewError("proto: message too large to marshal") : r.error();
    if (auto v = log::V(2)) v.Infof("%v.sendProto -> marshal error %v", String(), err);
    Abort(err);
    return err;
  }
  Message* msg = msgalloc(size);
  m.SerializeWithCachedSizesToArray(msg->buf.data());
  msg->pay = msg->buf.span();
  // Holds a reference to msg, so clearing msg once the queue owns it also cancels the free. On
  // each early return the message is released here.
  struct freer {
    Message*& msg;
    ~freer() {
      if (msg) msgfree(msg);
    }
  } f{msg};

  std::unique_lock<std::mutex> l(mu);
  int64_t need = 0;
  if (useTokens) need = quotaBytes ? static_cast<int64_t>(size) : 1;
  int64_t limit = isServer ? initialServerTokens : initialClientTokens;
  // A blocking send larger than the whole initial budget aborts at once instead of waiting. With a
  // limit of 100 bytes, a 150-byte message fails here, while a non-blocking send goes on to the
  // plain token check.
  if (useTokens && quotaBytes && block && need > limit) {
    if (auto v = log::V(2)) {
      v.Infof("%v.sendProto need %d tokens, which is more than limit %d return error", String(),
              need, limit);
    }
    l.unlock();
    Abort(Canned().errNotEnoughTokens);
    return Canned().errNotEnoughTokens;
  }
  // Abort and close are tested again after every wait, since both wake the waiters. With 100
  // tokens, a first 60-byte message leaves 40, and a second one waits until at least 20 more are
  // granted.
  for (;;) {
    if (abortStatus) {
      if (auto v = log::V(2)) {
        v.Infof("%v.sendProto -> abort %v", String(), status::String(abortStatus.get()));
      }
      return status::Err(abortStatus);
    }
    if (sendClosed) {
      if (auto v = log::V(2)) v.Infof("%v.sendProto -> stream closed", String());
      return Canned().errStreamClosed;
    }
    if (useTokens && tokens < need) {
      // Running short of tokens in a non-blocking send is reported but leaves the stream intact,
      // so the caller can try again.
      if (!block) {
        if (auto v = log::V(2)) {
          v.Infof("%v.sendProto need %d tokens, have %d return error. ", String(), need, tokens);
        }
        return Canned().errNotEnoughTokens;
      }
      if (auto v = log::V(2)) {
        v.Infof("%v.sendProto need %d tokens, have %d, waiting for more tokens", String(), need,
                tokens);
      }
      tokenCond.wait(l);
      continue;
    }
    if (auto v = log::V(2)) v.Infof("%v.sendProto -> ok", String());
    tokens -= need;
    tokenCond.notify_all();
    senderCmd cmd;
    cmd.kind = senderCmd::kSend;
    cmd.msg = msg;
    msg = nullptr;
    sendCmd(std::move(cmd));
    return platform::Error();
  }
}

// Ends the sending direction and waits until the sender has tried to send the end-of-data packet.
// Messages queued earlier go out first. A second call gets errStreamClosed.
platform::Error streamImpl::CloseSend() {
  if (auto v = log::V(2)) v.Infof("%v.CloseSend", String());
  auto start = std::chrono::steady_clock::now();
  struct elapsed {
    streamImpl* s;
    std::chrono::steady_clock::time_point start;
    ~elapsed() { s->addElapsed(&s->call->elapsedOnCloseSend, start); }
  } e{this, start};
  std::unique_lock<std::mutex> l(mu);
  if (abortStatus) return status::Err(abortStatus);
  if (sendClosed) return Canned().errStreamClosed;
  sendClosed = true;
  // Blocked sendProto calls wake up, see sendClosed and return.
  tokenCond.notify_all();
  // Shared with the sender, because an abort can make this call return while the sender still
  // holds the command.
  auto cs = std::make_shared<closeState>();
  senderCmd cmd;
  cmd.kind = senderCmd::kCloseSend;
  cmd.close = cs;
  sendCmd(std::move(cmd));
  while (!abortStatus) {
    if (cs->done) {
      // If the peer has not closed its side yet, recvIncoming or serverDone stops the sender
      // later.
      if (recvClosed) {
        if (auto v = log::V(2)) v.Infof("%v.CloseSend shutting down stream", String());
        sendCmd(senderCmd{});
      }
      if (auto v = log::V(2)) v.Infof("%v.CloseSend -> done %v", String(), cs->err);
      return cs->err;
    }
    if (auto v = log::V(2)) v.Infof("%v.CloseSend waiting", String());
    cs->cond.wait(l);
  }
  if (auto v = log::V(2)) {
    v.Infof("%v.CloseSend -> abort %v", String(), status::String(abortStatus.get()));
  }
  return status::Err(abortStatus);
}

// Ends both directions with the status made from err and wakes everyone who waits. Must be called
// without mu.
void streamImpl::Abort(const platform::Error& err) {
  if (auto v = log::V(2)) v.Infof("%v.Abort(%v)", String(), err);
  std::unique_lock<std::mutex> l(mu);
  // The first abort wins, and a stream that has already closed on both sides keeps its result.
  if (sendClosed && recvClosed) {
    l.unlock();
    if (auto v = log::V(2)) v.Infof("%v.Abort(%v) -> stream already done", String(), err);
    return;
  }
  // The qualifier is needed because the member abortStatus hides the free function of the same
  // name.
  status::StatusPtr st = rpc::abortStatus(err);
  abortStatus = st;
  senderCmd cmd;
  cmd.kind = senderCmd::kAbort;
  cmd.st = st;
  // Goes to the back of the queue, so messages accepted before the abort are still sent ahead of
  // it.
  send.push_back(std::move(cmd));
  sendClosed = true;
  recvClosed = true;
  sendCond.notify_all();
  recvCond.notify_all();
  tokenCond.notify_all();
  // A CloseSend waiting for its end of data gives the abort status instead.
  for (senderCmd& c : send) {
    if (c.close) c.close->cond.notify_all();
  }
  l.unlock();
  // Runs with mu released, so work started by the cancellation may use the stream.
  if (isServer) call->cancelServerCall(st);
}

// ---- the sender task

void streamImpl::startSender() {
  {
    std::lock_guard<std::mutex> l(mu);
    if (senderStarted_) return;
    senderStarted_ = true;
  }
  // The task keeps the call (which owns the stream) alive until it ends.
  std::shared_ptr<Call> keep = call->weak_from_this().lock();
  std::thread([self = shared_from_this(), keep = std::move(keep)] { self->sender(); }).detach();
}

platform::Error streamImpl::sendOutgoing(::rpc::StreamHeader& hdr,
                                         std::optional<std::string_view> payload) {
  // Only the sender thread gets here, so the counter needs no lock and the numbers follow the
  // order of the packets.
  hdr.set_sequence(numSend++);
  if (isServer) {
    auto since = std::chrono::duration_cast<platform::Duration>(std::chrono::system_clock::now() -
                                                                call->Start);
    // An abort is the stream's last response.
    bool final = hdr.end_of_stream();
    auto [m, err] = call->sendResponse(nullptr, payload, since, final, &hdr);
    if (m) msgfree(m);
    return err;
  }
  if (g_clientSend == nullptr || !*g_clientSend) {
    return platform::NewError("rpc: no client stream send path");
  }
  return (*g_clientSend)(call, hdr, payload);
}

// Holds mu except while sending, so a slow transport does not block callers that queue commands or
// read messages.
void streamImpl::sender() {
  int64_t pendingGrant = 0;
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    while (send.empty()) sendCond.wait(l);
    senderCmd cmd = std::move(send.front());
    send.pop_front();
    if (cmd.kind == senderCmd::kShutdown) break;
    switch (cmd.kind) {
      case senderCmd::kSend: {
        l.unlock();
        ::rpc::StreamHeader hdr;
        std::string_view pay(reinterpret_cast<const char*>(cmd.msg->pay.data()),
                             cmd.msg->pay.size());
        platform::Error err = sendOutgoing(hdr, pay);
        msgfree(cmd.msg);
        // The abort joins the queue like any other, and this loop later sends it.
        if (err) Abort(err);
        l.lock();
        break;
      }
      case senderCmd::kAddRecvQuota:
        pendingGrant += cmd.n;
        // Small grants are collected to save packets. With a threshold of 100, reads of 60 and 50
        // bytes send nothing and then one grant of 110. The test against 0 keeps an empty message
        // from causing a packet when the threshold is 0.
        if (pendingGrant > 0 && pendingGrant >= quotaUpdateThreshold && !finished()) {
          ::rpc::StreamHeader hdr;
          hdr.set_tokens(pendingGrant);
          hdr.set_pure_control_message(true);
          pendingGrant = 0;
          l.unlock();
          platform::Error err = sendOutgoing(hdr, std::nullopt);
          if (err) Abort(err);
          l.lock();
        }
        break;
      case senderCmd::kSetThreshold: quotaUpdateThreshold = cmd.n; break;
      case senderCmd::kCloseSend: {
        l.unlock();
        ::rpc::StreamHeader hdr;
        hdr.set_end_of_data(true);
        hdr.set_pure_control_message(true);
        platform::Error err = sendOutgoing(hdr, std::nullopt);
        l.lock();
        // A failed send is handed to the waiting CloseSend and does not abort the stream here.
        cmd.close->err = err;
        cmd.close->done = true;
        cmd.close->cond.notify_all();
        break;
      }
      case senderCmd::kAbort: {
        l.unlock();
        ::rpc::StreamHeader hdr;
        hdr.set_end_of_stream(true);
        hdr.set_pure_control_message(true);
        status::ToProto(cmd.st.get(), hdr.mutable_status());
        (void)sendOutgoing(hdr, std::nullopt);
        l.lock();
        // Nothing can follow an abort: both directions are closed.
        goto done;
      }
      case senderCmd::kShutdown: break;
    }
  }
done:
  // Runs with mu held. Commands left behind are not sent: messages are freed, and a CloseSend
  // still waiting gets an answer instead of hanging.
  for (senderCmd& c : send) {
    if (c.msg) msgfree(c.msg);
    if (c.close) {
      c.close->done = true;
      c.close->err = abortStatus ? status::Err(abortStatus) : Canned().errStreamClosed;
      c.close->cond.notify_all();
    }
  }
  send.clear();
  senderDone = true;
  senderCond.notify_all();
}

// Returns only after an abort or stop command has been queued and handled, so close both
// directions first, as serverHandler does.
void streamImpl::waitSenderDone() {
  std::unique_lock<std::mutex> l(mu);
  while (!senderDone) senderCond.wait(l);
}

bool streamImpl::senderEnded() const {
  std::lock_guard<std::mutex> l(mu);
  return senderDone;
}

bool streamImpl::ended() const {
  std::lock_guard<std::mutex> l(mu);
  return finished();
}

// Closes the receiving side once the handler has returned, even if the client is still sending.
// After an abort or the client's end of data it does nothing.
void streamImpl::serverDone() {
  std::lock_guard<std::mutex> l(mu);
  if (!recvClosed) {
    recvClosed = true;
    recvCond.notify_all();
    if (sendClosed) sendCmd(senderCmd{});
  }
}

// ---- the client's view of a response

::rpc::StreamHeader streamingResponse(Call* c, const ::RPC_Response& resp) {
  ::rpc::StreamHeader h;
  // A response without a stream header is translated into one, so both forms can be read alike.
  // For example, seqno 3 with final_response false becomes sequence 3 with no end of data.
  if (resp.has_stream_header()) {
    h = resp.stream_header();
  } else {
    if (resp.has_seqno()) {
      c->seqno = resp.seqno();
      h.set_sequence(resp.seqno());
    }
    // A response that does not carry the field counts as final.
    if (!resp.has_final_response() || resp.final_response()) {
      h.set_end_of_data(true);
      const StreamDesc* sd = c->sd;
      // Without a result type the final response is the last stream
      // message, so it is data.
      bool pure = sd && !sd->LegacyStreamType && sd->LegacyResultType &&
                  (sd->ServerMessageType == nullptr ||
                   sd->LegacyResultType->GetDescriptor() != sd->ServerMessageType->GetDescriptor());
      h.set_pure_control_message(pure);
    }
  }
  // An error in the response itself is moved into the header as an end of stream, which
  // recvIncoming turns into an abort. A status already in the header is kept.
  if (resp.has_error_detail() && !h.has_status()) {
    status::StatusPtr st = rpcschema::UnmarshalStatus(resp);
    status::ToProto(st.get(), h.mutable_status());
    h.set_pure_control_message(true);
    h.set_end_of_stream(true);
  }
  return h;
}

// ---- the server glue

void serverHandler(Call* c, const StreamHandler& h, const std::any& impl) {
  streamRef s;
  {
    std::lock_guard<std::mutex> l(c->mu);
    s = c->bidiStreamHold;
  }
  if (!s) log::Fatalf("rpc: serverHandler on %s without a stream", c->String());
  // Must come before the handler runs: recvIncoming blocks until then, and a handler that reads
  // first would wait forever.
  s->setServerReady();
  platform::Error err = h(c->Context(), impl, s.get());
  if (err) {
    s->Abort(err);
  } else {
    platform::Error cerr = s->CloseSend();
    // errStreamClosed is expected here when the handler has closed its sending side itself.
    if (cerr && cerr != Canned().errStreamClosed) {
      if (auto v = log::V(2)) v.Infof("%v: CloseSend after the handler: %v", s->String(), cerr);
    }
  }
  // The order matters: serverDone makes sure the sender is told to stop, and only then can the
  // wait end. After it, no more responses of this stream are sent.
  s->serverDone();
  s->waitSenderDone();
  status::StatusPtr st;
  {
    // The two locks are taken one after the other, never nested. A null status means the stream
    // ended without an abort and leaves the call's status as it is.
    std::lock_guard<std::mutex> sl(s->mu);
    st = s->abortStatus;
  }
  {
    std::lock_guard<std::mutex> l(c->mu);
    if (st) c->status = st;
    // The stream is over: its end reports its whole duration.
    if (c->elapsed.count() == 0 && c->Start != std::chrono::system_clock::time_point{}) {
      c->elapsed = std::chrono::duration_cast<platform::Duration>(std::chrono::system_clock::now() -
                                                                  c->Start);
    }
    runHooksLocked(c, hookServerEnd, nullptr);
  }
  if (c->ctx) c->ctx->finish(st);
}

namespace internal {

// Run this at start-up: HTML() reads the pointer without a lock and shows an error text until it
// is set. The pointer is published only after preparation succeeds, and the template lives as long
// as the process.
void PrepareStreamTemplates() {
  auto* set = new platform::HtmlTemplate;
  set->Define<flowData>("flow", [](platform::HtmlWriter& w, const flowData& d) {
    w.Raw("<i>RPC: [Stream Flow] Available Tokens:").Text(d.AvailableTokens).Raw("</i>");
    return w.error();
  });
  if (platform::Error err = set->Prepare()) log::Fatalf("rpc: stream templates: %v", err);
  g_templates = set;
}

}  // namespace internal

}  // namespace zb::rpc
