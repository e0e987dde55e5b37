/*
 * Builds and sends the server's replies, cancels running calls, gives handlers a view of the call
 * they serve, and holds the IP ranges of the trampoline flag. A handler gets its view from
 * Inbound, and the view reaches the Call through a weak pointer. Replies go through sendResponse,
 * which fills the call's resp and hands it to the writeRPC set by SetServerConnOps, so that record
 * must be in place before the first reply. SendStreamResponse wraps it for the non-final messages
 * of a stream. Status, RespExt and the byte counts are guarded by the call's mu.
 */
#include "rpc/rpc/server.h"

#include <google/protobuf/descriptor.h>

#include <memory>

#include "base/log/log.h"
#include "base/rpcstatus/rpcstatus.h"
#include "env/zunderbyip/zunderbyip.h"
#include "platform/deployment.h"
#include "platform/exit.h"
#include "platform/strconv.h"
#include "privacy/propagation/propagation.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/stream.h"
#include "rpc/schema/status.h"

namespace zb::rpc {

namespace {

// Borrowed: the flag takes ownership in DeclareTrampolineRange. Null until then.
cidrFlag* g_trampoline = nullptr;
serverConnOps* g_connOps = nullptr;
inboundHook* g_inboundHook = nullptr;

double seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Counts the leading one bits of each byte, so the result is a prefix length only for a contiguous
// mask: ff ff f0 00 gives 8 + 8 + 4 + 0 = 20.
int prefixLength(const ipaddress::IP& mask) {
  int n = 0;
  for (unsigned char b : mask) {
    for (int bit = 7; bit >= 0 && (b >> bit) & 1; bit--) n++;
  }
  return n;
}

}  // namespace

// Parses the whole list into a local vector first, so a bad piece returns its error and leaves the
// ranges in force untouched. For "a/8,b/16" the comma is at 3, the next piece starts at 4, and
// finding no further comma ends the loop after that piece is stored.
platform::Error cidrFlag::Set(std::string_view text) {
  std::vector<network> parsed;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string piece(
        text.substr(start, comma == std::string_view::npos ? text.size() - start : comma - start));
    platform::Result<zunderbyip::Network> n = zunderbyip::NewNetwork(piece, 0);
    if (!n.ok()) return n.error();
    parsed.push_back(network{n->base, n->mask});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::lock_guard<std::mutex> l(mu_);
  list_ = std::move(parsed);
  return platform::Error();
}

std::string cidrFlag::String() const {
  std::lock_guard<std::mutex> l(mu_);
  std::string out;
  for (const network& n : list_) {
    if (!out.empty()) out += ",";
    // An IPv6 network written in the mapped IPv4 form keeps that form, so
    // that its 128-bit prefix reads back.
    std::string base = ipaddress::String(n.base);
    if (n.base.size() == 16 && ipaddress::IsIPv4Mapped(n.base)) base = "::ffff:" + base;
    out += base + "/" + platform::Itoa(prefixLength(n.mask));
  }
  return out;
}

// Address families are kept apart: a 4-byte network is compared with the IPv4 form of the address,
// a 16-byte one only with a 16-byte address that is not IPv4-mapped. The stored base must have its
// host bits clear, since the masked address is compared with it directly: under mask byte f0 and
// base a0, ab matches (ab & f0 = a0) and b1 does not. An empty list contains nothing.
bool cidrFlag::Contains(const ipaddress::IP& ip) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const network& n : list_) {
    ipaddress::IP a = ip;
    if (n.base.size() == 4) {
      auto v4 = ipaddress::To4(ip);
      if (!v4) continue;
      a = *v4;
    } else if (ip.size() != 16 || ipaddress::IsIPv4Mapped(ip)) {
      continue;
    }
    // The length check also guards the indexing of the base below.
    bool in = a.size() == n.base.size();
    for (size_t i = 0; in && i < a.size(); i++) {
      in = static_cast<unsigned char>(a[i] & n.mask[i]) == static_cast<unsigned char>(n.base[i]);
    }
    if (in) return true;
  }
  return false;
}

cidrFlag* TrampolineIPRange() { return g_trampoline; }

namespace internal {

// The local shared_ptr is gone on return, so the reference is good only while another owner keeps
// the Call alive.
Call& inboundCall::call() const {
  std::shared_ptr<Call> c = c_.lock();
  // The call outlives the handler that uses its view; a view kept beyond
  // it is a fault of its holder.
  if (!c) platform::Fatal("rpc: InboundCall used after its call ended");
  return *c;
}

bool inboundCall::Encrypted() const { return call().encrypted; }
std::shared_ptr<status::MessageSet> inboundCall::EncryptedReqExt() const {
  return call().EncryptedReqExt;
}
std::pair<uint64_t, bool> inboundCall::ID() const { return {call().id, true}; }

// Takes a snapshot under the call's mutex and blanks the server timing and the on-send and
// on-receive times, which the handler's view does not report.
rpctypes::CallInfo inboundCall::Info() const {
  const Call& c = call();
  std::lock_guard<std::mutex> l(c.mu);
  rpctypes::CallInfo ci = c.callInfo();
  ci.ServerStart = {};
  ci.ServerElapsed = platform::Duration(0);
  ci.ElapsedOnSend = ci.ElapsedOnRecv = ci.ElapsedOnCloseSend = platform::Duration(0);
  // No elapsed time has been recorded yet, so the time since Start is reported. A call without a
  // start time keeps what callInfo gave.
  if (c.elapsed.count() == 0 && c.Start != std::chrono::system_clock::time_point()) {
    ci.Elapsed =
        std::chrono::duration_cast<platform::Duration>(std::chrono::system_clock::now() - c.Start);
  }
  ci.Streaming = c.streaming;
  return ci;
}

void inboundCall::LazyLog(std::shared_ptr<requestz::EventValue> v, bool sensitive) {
  call().LazyLog(std::move(v), sensitive);
}
std::string inboundCall::Method() const { return call().Method(); }

std::pair<std::optional<rpctypes::NetAddr>, bool> inboundCall::LocalAddr() const {
  return {call().LocalAddr(), true};
}

// Runs f with the call's mutex held, so f must not call back into anything that locks it, such as
// Info. sendResponse moves the set out when it sends it; a change made after that starts a new,
// empty set.
void inboundCall::ModifyRespExt(const std::function<void(status::MessageSet*)>& f) {
  Call& c = call();
  std::lock_guard<std::mutex> l(c.mu);
  if (!c.RespExt) c.RespExt = std::make_shared<status::MessageSet>();
  f(c.RespExt.get());
}

std::pair<std::optional<rpctypes::NetAddr>, bool> inboundCall::RemoteAddr() const {
  return {call().remoteAddr, true};
}
rpctypes::Peer inboundCall::RemotePeer() const { return call().RemotePeer(); }
std::shared_ptr<status::MessageSet> inboundCall::ReqExt() const { return call().ReqExt; }
uint64_t inboundCall::SchedulingHash() const { return call().SchedulingHash(); }
bool inboundCall::Signed() const { return call().Signed(); }

std::string inboundCall::String() const {
  return platform::Sprintf("rpc.InboundCall(%v, #%016x, inbound)", Method(), call().id);
}

std::string inboundCall::PackageName() const {
  const Call& c = call();
  return c.req && c.req->has_package_name() ? c.req->package_name() : "";
}

void inboundCall::tracef(std::string line) { call().Tracef("%s", line); }

InboundCallRef newInboundCall(std::weak_ptr<Call> c) {
  return std::make_shared<inboundCall>(std::move(c));
}
}  // namespace internal

// A null context, a missing value, a value of another type and an empty reference all give
// {nullptr, false}. An installed hook is asked only once a view was found, and its answer is then
// final.
std::pair<InboundCallRef, bool> Inbound(const platform::ContextPtr& ctx) {
  if (!ctx) return {nullptr, false};
  const std::any* v = ctx->Value(InboundCallKey());
  const InboundCallRef* ic = v ? std::any_cast<InboundCallRef>(v) : nullptr;
  if (ic == nullptr || !*ic) return {nullptr, false};
  if (g_inboundHook) return (*g_inboundHook)(ctx, *ic);
  return {*ic, true};
}

void SetInboundHook(inboundHook h) { g_inboundHook = new inboundHook(std::move(h)); }

void SetServerConnOps(serverConnOps ops) {
  // Replaced in place: a test's record takes the place of the connections'
  // one, and the record is never freed while calls may read it.
  if (g_connOps == nullptr) {
    g_connOps = new serverConnOps(std::move(ops));
  } else {
    *g_connOps = std::move(ops);
  }
}
const serverConnOps* ServerConnOps() { return g_connOps; }

// Needs a call bound to a connection and an installed LocalAddr operation; without either the
// process ends.
std::optional<rpctypes::NetAddr> Call::LocalAddr() const {
  if (conn == nullptr || g_connOps == nullptr || !g_connOps->LocalAddr) {
    platform::Fatal("rpc: LocalAddr only available in Server");
  }
  return g_connOps->LocalAddr(conn);
}

bool Call::StreamingGatlow() const {
  if (conn == nullptr || g_connOps == nullptr || !g_connOps->streamingGatlow) {
    platform::Fatal("rpc: StreamingGatlow only available in Server");
  }
  return g_connOps->streamingGatlow(conn);
}

// Matches on the message text, so an error that wraps the closing error and keeps its text counts
// too.
bool isErrClosing(const platform::Error& err) {
  return err.message().find(platform::ErrNetClosing().message()) != std::string::npos;
}

// Checks only that both fields exist by name, not their types. An empty error means the message
// fits.
platform::Error mixedResultMessage(const google::protobuf::Message& m) {
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  if (d->FindFieldByName("stream_message") && d->FindFieldByName("result_message")) {
    return platform::Error();
  }
  return platform::NewError(
      "incompatible legacy stream message: " +
      platform::Sprintf(
          "underlying message must have StreamMessage and ResultMessage fields, got %s",
          d->full_name()));
}

// Sends one response frame and returns its Message, which the caller must free, with the error of
// the send. The Message is null when the call has no connection or operations. A non-null hdr
// makes it a stream message; `final` marks the last response of the call.
std::pair<Message*, platform::Error> Call::sendResponse(const dupEntryRef& dup,
                                                        std::optional<std::string_view> pay,
                                                        platform::Duration elapsed, bool final,
                                                        const ::rpc::StreamHeader* hdr) {
  // Taken before the send: an entry that is already done must not be finished a second time.
  const bool pendingDup = dup && !dup->Done;
  std::optional<std::string> payCopy;
  // Finishes the duplicate entry on every way out, the early return included. The status is read
  // at that point, not on entry, so a change made during the send is what gets recorded. payCopy
  // is declared before this object because the destructor still uses it.
  struct finisher {
    Call* c;
    const dupEntryRef& dup;
    bool pending;
    std::optional<std::string>& copy;
    ~finisher() {
      if (!pending) return;
      status::StatusPtr st;
      {
        std::lock_guard<std::mutex> l(c->mu);
        st = c->status;
      }
      dupFinishRequest(dup, st, copy ? std::move(*copy) : std::string());
    }
  } finish{this, dup, pendingDup, payCopy};

  if (conn == nullptr || g_connOps == nullptr) {
    platform::Error err =
        setStatus(rpcstatus::kServerError, "RPC Call structure needs initialization");
    return {nullptr, err};
  }

  Message* m = newMessage();
  // resp is reused by each response of a stream, so fields of the previous one must not carry
  // over.
  resp.Clear();
  if (hdr) {
    resp.set_type(::RPC_Request::STREAM_MESSAGE);
    *resp.mutable_stream_header() = *hdr;
  }
  resp.set_server_id(ServerID());
  resp.set_id(id);
  if (final && !hdr && Context()) {
    auto [pc, st] = propagation::GetForResponse(Context());
    if (st.code == 0 && pc) *resp.mutable_privacy_context() = *pc;
  }
  // Extensions go with the end of the call: a final plain response or a stream's end-of-data
  // message. A final stream message without end of data carries them only if the connection's
  // operation agrees; a non-final legacy message never does.
  bool sendExt = (!hdr && final) || (hdr && hdr->end_of_data()) ||
                 (hdr && final && g_connOps->sendResponseExtensionsOnAbortedStream(conn));
  if (sendExt) {
    std::shared_ptr<status::MessageSet> ext;
    {
      std::lock_guard<std::mutex> l(mu);
      // Moved out under the lock, so a set of extensions is sent at most once.
      ext = std::move(RespExt);
      RespExt.reset();
    }
    if (ext) *resp.mutable_response_extensions() = *ext;
  }
  // Three stream sends carry 0, 1 and 2 with final_response false; the last response carries 3 and
  // leaves the field unset, which reads as true.
  if (streaming) {
    resp.set_seqno(seqno);
    if (!final) resp.set_final_response(false);
  }
  // Only the first response on a connection carries the version. The resend after an encoding
  // failure uses the same resp and so keeps it.
  if (g_connOps->takeVersionUnsent(conn)) resp.set_protocol_version(2);
  status::StatusPtr st;
  {
    std::lock_guard<std::mutex> l(mu);
    st = status;
  }
  rpcschema::MarshalStatus(&resp, st.get(), streaming && !final);
  resp.set_server_start(seconds(Start));
  resp.set_server_elapsed(std::chrono::duration<double>(elapsed).count());

  // A PayValue wins over the raw bytes in `pay`, which are passed on only when there is none.
  responseWrite res = g_connOps->writeRPC(conn, m, &resp, PayValue.get(),
                                          PayValue ? std::nullopt : pay, *this, pendingDup);
  payCopy = std::move(res.payCopy);
  // The reply did not encode, so the failure's status goes out in its place without payload, under
  // the same id and sequence number. The result of this second write is dropped: the caller gets
  // the error held in the first one.
  if (res.encodeFailed) {
    // Marshalling leaves the space and canonical code alone, so what the
    // first status wrote there would be read as the failure's space.
    resp.clear_error_space();
    resp.clear_canonical_code();
    rpcschema::MarshalStatus(&resp, res.st.get(), streaming && !final);
    (void)g_connOps->writeRPC(conn, m, &resp, nullptr, std::nullopt, *this, false);
  }
  auto asError = [](const status::StatusPtr& s) {
    return s && s->code != 0 ? status::Err(s) : platform::Error();
  };
  // Returns before the byte counts and the sent hook, which are for writes that did not time out.
  // The Message still goes to the caller.
  if (res.timedOut) {
    if (auto v = log::V(2)) {
      v.Infof("%v: sendResponse.writeRPC timed out: completeTimeout=%t, res.st=%v",
              g_connOps->String ? g_connOps->String(conn) : std::string("conn"),
              res.completeTimeout, status::String(res.st.get()));
    }
    return {m, asError(res.st)};
  }
  {
    // The hook runs with the mutex held and so must not lock it again.
    std::lock_guard<std::mutex> l(mu);
    RespLen += res.n;
    wireOutBytes += res.n;
    if (!final) runHooksLocked(this, hookServerMessageSent, &m->hd);
  }
  return {m, asError(res.st)};
}

platform::Error Call::SendStreamResponse() {
  auto since = [this] {
    return std::chrono::duration_cast<platform::Duration>(std::chrono::system_clock::now() - Start);
  };
  // Runs once, before the first stream response: the hook is cleared before it is called, so later
  // sends skip it.
  if (preRespHook) {
    auto h = std::move(preRespHook);
    preRespHook = nullptr;
    h(since());
  }
  auto [m, err] = sendResponse(nullptr, std::nullopt, since(), false, nullptr);
  // A failed send uses up its number as well: if message 1 does not encode, the next is still 2.
  seqno++;
  // A closing connection is an ordinary end and is not logged, but the caller still gets the
  // error.
  if (err && !isErrClosing(err)) {
    log::Warningf("RPC stream Server response error: %s", err.message());
  }
  if (m) msgfree(m);
  return err;
}

// Ends the call's context and then aborts its bidirectional stream, if there is one. `st` must not
// be null.
void Call::cancelServerCall(status::StatusPtr st) {
  if (auto v = log::V(2)) v.Infof("%v: cancelServerCall(%v)", String(), status::String(st.get()));
  if (!st) log::Fatalf("call.cancelServerCall: st==nil");
  {
    std::lock_guard<std::mutex> l(mu);
    // The first cancel wins; a later one returns here and neither replaces the status nor ends
    // anything again.
    if (!cancelStatus.StoreFirst(st)) return;
  }
  if (ctx) ctx->finish(st);
  std::shared_ptr<streamImpl> s;
  {
    // The copied pointer keeps the stream alive through Abort, after the lock is released.
    std::lock_guard<std::mutex> l(mu);
    s = bidiStreamHold;
  }
  // Outside the call's mutex: on the server the stream's comes first.
  if (platform::Error err = status::Err(st); s && err) s->Abort(err);
}

namespace internal {

// Registers the flag with the deployment's default ranges. A default that does not parse ends the
// process.
void DeclareTrampolineRange() {
  auto value = std::make_unique<cidrFlag>();
  if (platform::Error err = value->Set(platform::deployment::kTrampolineIPRanges)) {
    platform::Fatal("rpc_trampoline_ip_range default: " + err.message());
  }
  // The raw pointer has to be taken before the move below empties `value`.
  g_trampoline = value.get();
  flag::Var(std::move(value), "rpc_trampoline_ip_range",
            std::string("Comma-separated IP ranges trusted to proxy incoming connections.") +
                std::string(platform::deployment::kTrampolineHelpPointer));
}

}  // namespace internal

}  // namespace zb::rpc
