/*
 * Records what one RPC did, both as events on a requestz page and as messages on a tracing span.
 * Setters store facts about the call under the trace's mutex, and the text, HTML and span code
 * copies or reads them under that same mutex. Start opens the requestz trace and logs a summary
 * that renders those facts when asked, RecordPayload adds message bytes, and Finish logs the
 * status and closes the trace. The two Orvel methods don't need Start, because they find their
 * span in the context they are given. Payload records are drawn from a shared pool and come back
 * to it through the recycler that Start installs.
 */
#include "rpc/rpctrace/rpctrace.h"

#include <algorithm>
#include <shared_mutex>
#include <typeinfo>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/rpcstatus/rpcstatus.h"
#include "base/zunderby/zunderby.h"
#include "env/envaddr/envaddr.h"
#include "perftools/tracing/proto/rpc_trace_info.pb.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "platform/rwmutex.h"
#include "rpc/rpctrace/rpctrace_internal.h"
#include "tracing/trace/trace.h"
#include "tracing/tracekey/tracekey.h"

namespace zb::rpctrace {
namespace internal {
namespace {

// Null until Init registers the flag; MaxProtoPrintLength falls back to 1024 until then.
std::atomic<int64_t>* maxPrintLen = nullptr;
// Guards monitorURL, which an init callback can write while pages are being rendered.
std::mutex monitorMu;
std::string monitorURL;

double seconds(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }
double seconds(platform::Duration d) { return std::chrono::duration<double>(d).count(); }

// Guards the pool below. No code here holds it together with a payload's own mutex, so the two
// have no lock order to respect.
std::mutex poolMu;
std::vector<std::shared_ptr<payload>>& pool() {
  // Allocated once and not destroyed, so a record recycled during process exit still finds a live
  // vector.
  static auto* p = new std::vector<std::shared_ptr<payload>>;
  return *p;
}

}  // namespace

// Parsing waits until the event is displayed, so recording costs only a byte copy. A record that
// was recycled, or made with a null type, reads "(no type)". With no bytes held, the text is the
// type name and the recorded length: a 5000-byte payload under a limit of 1024 ends in "[5000
// bytes]".
std::string payload::String() const {
  std::shared_lock l(mu);
  if (typ == nullptr) return "(no type)";
  if (!raw.empty()) {
    std::unique_ptr<google::protobuf::Message> m(typ->New());
    if (platform::Error err = prototext::Unmarshal(raw, m.get())) {
      return platform::Sprintf("(bad proto: %v)", err);
    }
    return prototext::TextString(m.get());
  }
  return platform::Sprintf("%v [%d bytes]", typ->GetDescriptor()->full_name(), len);
}

// Takes a record from the pool if there is one and overwrites all of its fields, so nothing of the
// previous payload shows through. The type pointer is stored as is and used again in String, so it
// must outlive the event; a message's default instance does.
std::shared_ptr<payload> newPayload(const Payload& p, const google::protobuf::Message* type) {
  std::shared_ptr<payload> r;
  {
    std::lock_guard<std::mutex> l(poolMu);
    if (!pool().empty()) {
      r = std::move(pool().back());
      pool().pop_back();
    }
  }
  if (r == nullptr) r = std::make_shared<payload>();
  std::unique_lock l(r->mu);
  r->typ = type;
  // A payload exactly at the limit is still kept. One that is larger, or comes without bytes,
  // leaves just its length.
  if (p.Pay.has_value() && p.PayLen <= MaxProtoPrintLength()) {
    // PayLen is the caller's claim, so it is bounded by the bytes actually present and by zero: a
    // PayLen of 10 with 4 bytes given copies 4, and a PayLen of -1 copies none.
    const size_t n =
        static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(p.PayLen, p.Pay->size())));
    // Growing to at least 1024 bytes lets a pooled record take later small payloads without
    // allocating again.
    if (r->raw.capacity() < n) r->raw.reserve(std::max<size_t>(n, 1024));
    r->raw.assign(p.Pay->data(), n);
    r->len = 0;
  } else {
    r->len = p.PayLen;
    r->raw.clear();
  }
  return r;
}

void payloadRecycler(std::shared_ptr<requestz::EventValue> v) {
  // payload is final: comparing the type is enough, and is much cheaper
  // than a cast that searches the hierarchy, for every recycled value.
  if (v == nullptr || typeid(*v) != typeid(payload)) return;
  auto p = std::static_pointer_cast<payload>(std::move(v));
  {
    // A page may still be inside String on this record, so the reset waits for the exclusive lock.
    // Clearing comes before the push; once pooled, the record can be handed to another RPC at
    // once.
    std::unique_lock l(p->mu);
    p->typ = nullptr;
    p->len = 0;
    p->raw.clear();  // keeps its storage
  }
  std::lock_guard<std::mutex> l(poolMu);
  pool().push_back(std::move(p));
}

size_t poolSizeForTest() {
  std::lock_guard<std::mutex> l(poolMu);
  return pool().size();
}

void storeMonitorURL(std::string url) {
  std::lock_guard<std::mutex> l(monitorMu);
  monitorURL = std::move(url);
}

// Reads the trace at display time, so facts set after Start still appear in this event.
std::string summary::String() const { return t->String(); }
std::optional<platform::SafeHtml> summary::HTML() const { return t->HTML(); }

// An absent status means success and prints "RPC: [OK]".
std::string finalStatus::String() const {
  return platform::Sprintf("RPC: [%v]", s.has_value() ? status::String(&*s) : std::string("OK"));
}

// Fills only the outputs that apply and leaves the others untouched, so callers can pass empty
// optionals and test them afterwards. The network name is matched by prefix, so "tcp6" counts as
// tcp; other networks set nothing. IPv4 sets both ip and ip46, the latter in the IPv4-mapped form
// of ten zero bytes, two 0xff bytes and the address. A 16-byte address sets just ip46.
void ipPort(const std::optional<rpctypes::NetAddr>& a, std::optional<int32_t>* ip,
            std::optional<std::string>* ip46, std::optional<int32_t>* port) {
  if (!a.has_value()) return;
  const std::string& n = a->network;
  if (n.rfind("tcp", 0) != 0 && n.rfind("udp", 0) != 0) return;
  if (std::optional<ipaddress::IP> v4 = ipaddress::To4(a->ip)) {
    const auto* b = reinterpret_cast<const unsigned char*>(v4->data());
    *ip =
        static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                             static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
    *ip46 = std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) + *v4;
  } else if (a->ip.size() == 16) {
    *ip46 = a->ip;
  }
  *port = a->port;
}

// Encryption counts only on a signed connection: unsigned gives 1 whatever Encrypted says, signed
// gives 2, and signed with encryption gives 3.
int32_t securityLevel(const Auth& a) {
  if (!a.Signed) return 1;
  return a.Encrypted ? 3 : 2;
}

// Built on first use under the language's once-only guarantee for local statics. Init calls it
// early, so a template that fails to prepare stops the program at startup and not at the first
// page view.
const platform::HtmlTemplate& templates() {
  static const platform::HtmlTemplate* t = [] {
    auto* set = new platform::HtmlTemplate;
    // The link carries the ID in decimal while the visible text is 16 hex digits: 255 gives
    // rid=255 and 00000000000000ff.
    set->Define<uint64_t>("parentSpanIDTmpl", [](platform::HtmlWriter& w, const uint64_t& id) {
      w.Raw("<a href=\"")
          .Url(platform::Sprintf("/requestz?rid=%d&exp=1", id))
          .Raw("\">")
          .Text(platform::Sprintf("%016x", id))
          .Raw("</a>");
      return platform::Error();
    });
    // The list at the end names the templates this one calls; keep it in step with the w.Call uses
    // in the body.
    set->Define<Title>("title",
                       [](platform::HtmlWriter& w, const Title& t) {
                         w.Raw(" (trace_id: ")
                             .Text(platform::Sprintf("%016x", t.TraceID))
                             .Raw(" span_id: ")
                             .Text(platform::Sprintf("%016x", t.ID))
                             .Raw(" parent_span_id: ");
                         // A parent ID of 0 means there is no parent span to open, so the zeros
                         // are printed without a link.
                         if (t.ParentID != 0) {
                           w.Call("parentSpanIDTmpl", t.ParentID);
                         } else {
                           w.Text(platform::Sprintf("%016x", t.ParentID));
                         }
                         w.Raw(")");
                         return platform::Error();
                       },
                       {"parentSpanIDTmpl"});
    // Literals go through Raw and values go through Text or Url; keep to that split when adding a
    // field, since peer names and users come from outside the template.
    set->Define<prologueData>("Prologue", [](platform::HtmlWriter& w, const prologueData& d) {
      w.Raw("RPC:");
      if (d.RemoteAddr.has_value()) {
        if (d.Client) {
          w.Raw(" to ");
        } else {
          w.Raw(" from ");
        }
        const std::string addr = d.RemoteAddr->String();
        if (d.LinkRemote) {
          // The link opens the peer's own requestz page, filtered by this trace's span ID. The
          // visible text stays the real address even when remoteURL substitutes the monitor.
          w.Raw("<a href=\"")
              .Url("http://" + remoteURL(*d.RemoteAddr) + "/requestz?rid=" + std::to_string(d.ID))
              .Raw("\">")
              .Text(addr)
              .Raw("</a>");
        } else {
          w.Text(addr);
        }
      }
      w.Raw("\ndeadline:")
          .Text(d.Deadline)
          .Raw(" ")
          .Text(d.FailFast)
          .Raw(" security:")
          .Text(d.Security)
          .Raw(" user:")
          .Text(d.User)
          .Raw(" security_realm:")
          .Text(d.SecurityRealm)
          .Raw("\n")
          .Text(d.HivaneInfo)
          .Raw(" ")
          .Text(d.ZTOS)
          .Raw(" ")
          .Text(d.PrivacyBoosted);
      return platform::Error();
    });
    if (platform::Error err = set->Prepare()) log::Fatal("rpctrace: templates: ", err);
    return set;
  }();
  return *t;
}

std::string remoteURL(const rpctypes::NetAddr& a) {
  const std::string text = a.String();
  const std::string monitor = MonitorURL();
  if (!monitor.empty() && envaddr::IsCaskelAddress(text)) return monitor;
  return text;
}

// The label, when there is one, is written as a separate text entry on channel 0 before the
// message itself. Streaming responses pass an empty label and so produce one entry instead of two.
void logOrvelEntry(trace::Span& span, std::string_view label, trace::Chan channel,
                   trace::MessageSetProducer fill) {
  if (!label.empty()) span.Log(0, "", std::string(label));
  span.Log(channel, "", std::move(fill));
}

// The message type selects the extension to fill. Holding the message in a shared const object
// lets copies of the closure share it, and each call copies it out without changing it.
template <class Info>
trace::MessageSetProducer setter(Info info) {
  auto shared = std::make_shared<const Info>(std::move(info));
  return [shared](trace::MessageSet* ms) {
    *ms->MutableExtension(Info::message_set_extension) = *shared;
  };
}

}  // namespace internal

using namespace internal;  // NOLINT: the package's own records

// Loaded afresh for each payload, so a changed flag value applies from the next one recorded.
int64_t MaxProtoPrintLength() { return maxPrintLen == nullptr ? 1024 : maxPrintLen->load(); }

std::string MonitorURL() {
  std::lock_guard<std::mutex> l(monitorMu);
  return monitorURL;
}

platform::SafeHtml Title::HTML() const {
  platform::SafeHtml out;
  if (platform::Error err = templates().ExecuteHtml(&out, "title", *this)) {
    log::Errorf("BUG: error rendering Title HTML: %v", err);
    return platform::SafeHtml::FromText("(error rendering Title.HTML)");
  }
  return out;
}

// Also marks this as the client side, which no setter undoes. That choice decides "to" or "from"
// in the text and which message types go to the span.
void Trace::SetClientInfo(const ClientInfo& c) {
  std::lock_guard<std::mutex> l(mu_);
  clientInfo_ = c;
  client_ = true;
}
// A non-final state sends the next OrvelResponsePayload down the streaming path; a final one
// returns it to the closing client or server message.
void Trace::SetStreamState(const StreamState& s) {
  std::lock_guard<std::mutex> l(mu_);
  streamState_ = s;
  streaming_ = !s.Final;
}
void Trace::SetAuth(const Auth& a) {
  std::lock_guard<std::mutex> l(mu_);
  auth_ = a;
}
void Trace::SetLifetime(const Lifetime& lt) {
  std::lock_guard<std::mutex> l(mu_);
  lifetime_ = lt;
}
void Trace::SetNetwork(const Network& n) {
  std::lock_guard<std::mutex> l(mu_);
  network_ = n;
}

// The Trace must already be owned by a shared_ptr, because the summary event takes
// shared_from_this and keeps it alive while that event exists. A missing context or span is
// accepted: the requestz trace is still opened, just without title and IDs.
void Trace::Start(const platform::ContextPtr& ctx, std::string_view family,
                  std::string_view method) {
  requestz::Trace* tr = requestz::New(family, method);
  tr->SetRecycler(&payloadRecycler);
  const std::shared_ptr<trace::Span>* sp =
      ctx == nullptr ? nullptr : platform::ValueOf(ctx, &tracekey::TraceContextKey());
  if (sp != nullptr && *sp != nullptr) {
    const trace::Span& span = **sp;
    const Title title{span.TraceID, span.ID, span.ParentID};
    // The IDs are captured by value, so rendering the title later does not depend on the span
    // still existing.
    tr->SetLazyTitle([title] { return title.HTML(); });
    const trace::Mask m = span.Mask.load(std::memory_order_relaxed);
    const bool sampled = (m & (trace::kSampled | trace::kSpeculative)) != 0;
    // The trace ID is passed on only if the span is sampled or speculative, and is 0 otherwise;
    // the span ID is passed either way.
    tr->SetOrvelInfo(sampled ? span.TraceID : 0, span.ID);
    std::lock_guard<std::mutex> l(mu_);
    spanID_ = span.ID;
    traceID_ = span.TraceID;
    parentID_ = span.ParentID;
  }
  tr_ = tr;
  tr_->LazyLog(std::make_shared<summary>(shared_from_this()), false);
}

// Payloads are logged as sensitive, unlike the summary and the final status.
void Trace::RecordPayload(const Payload& p, const google::protobuf::Message* type) {
  if (tr_ == nullptr) {
    log::Error("BUG: RecordPayload with no trace");
    return;
  }
  tr_->LazyLog(newPayload(p, type), true);
}

// A null status means OK, and a status with code 0 is not flagged as an error either. The status
// event must be logged before the trace is closed.
void Trace::Finish(const status::Status* s) {
  if (tr_ == nullptr) {
    noTrace("BUG: LazyLog with no trace");
    return;
  }
  auto fs = std::make_shared<finalStatus>();
  if (s != nullptr) fs->s = *s;
  tr_->LazyLog(std::move(fs), false);
  if (s != nullptr && s->code != 0) tr_->SetError();
  requestz::Trace* tr = tr_;
  // Cleared before closing, so a later LazyLog or a second Finish takes the noTrace path and does
  // not touch a finished trace.
  tr_ = nullptr;
  tr->Finish();
}

void Trace::LazyLog(std::shared_ptr<requestz::EventValue> v, bool sensitive) {
  if (tr_ == nullptr) {
    noTrace("BUG: LazyLog with no trace");
    return;
  }
  tr_->LazyLog(std::move(v), sensitive);
}

void Trace::noTrace(std::string_view what) {
  if (auto v = log::V(3)) v.Info(what);
}

// Holds mu_ throughout, so it must not be called by code that already has that lock. A zero
// deadline prints "deadline:none", and 1500 ms prints "deadline:1.50s"; fail_fast appears only on
// the client side.
std::string Trace::String() const {
  std::lock_guard<std::mutex> l(mu_);
  std::string s = "RPC: ";
  if (network_.RemoteAddr.has_value()) {
    s += client_ ? "to" : "from";
    s += platform::Sprintf(" %v ", network_.RemoteAddr->String());
  }
  if (lifetime_.Deadline.count() == 0) {
    s += "deadline:none";
  } else {
    s += platform::Sprintf("deadline:%.2fs", seconds(lifetime_.Deadline));
  }
  if (client_) s += platform::Sprintf(" fail_fast:%t", clientInfo_.FailFast);
  s += platform::Sprintf(" security:%v", auth_.Security);
  s += platform::Sprintf(" user:%s", network_.Peer.User);
  s += platform::Sprintf(" security_realm:%s", network_.Peer.SecurityRealm);
  if (network_.Peer.IsHivaneJob) {
    s += platform::Sprintf(" cell:%s job:%s task_id:%d", network_.Peer.HivaneCell,
                           network_.Peer.Job, network_.Peer.Task);
  }
  s += platform::Sprintf(" ztos[%v]", network_.QOS.String());
  if (auth_.PrivacyBoosted) s += " (privacy boosted)";
  return s;
}

// Copies and formats the facts under the lock, then renders after releasing it. The error path
// depends on this, since it calls String, which takes mu_ again.
platform::SafeHtml Trace::HTML() const {
  prologueData d;
  {
    std::lock_guard<std::mutex> l(mu_);
    d.Client = client_;
    d.RemoteAddr = network_.RemoteAddr;
    d.ID = spanID_;
    // Server traces show the peer as plain text. A client links to it, except over a unix socket
    // with no monitor URL to stand in for the address. MonitorURL takes its own mutex here, so the
    // order is mu_ first, then monitorMu.
    d.LinkRemote = client_ && (network_.Protocol != "unix" || !MonitorURL().empty());
    d.Deadline = lifetime_.Deadline.count() == 0
                     ? "none"
                     : platform::Sprintf("%.2fs", seconds(lifetime_.Deadline));
    d.FailFast = client_ ? platform::Sprintf("fail_fast:%t", clientInfo_.FailFast) : "";
    d.Security = auth_.Security;
    d.User = network_.Peer.User;
    d.SecurityRealm = network_.Peer.SecurityRealm;
    if (network_.Peer.IsHivaneJob) {
      d.HivaneInfo = platform::Sprintf("cell:%s job:%s task_id:%d", network_.Peer.HivaneCell,
                                       network_.Peer.Job, network_.Peer.Task);
    }
    d.ZTOS = platform::Sprintf("ztos[%v]", network_.QOS.String());
    d.PrivacyBoosted = auth_.PrivacyBoosted ? "(privacy boosted)" : "";
  }
  platform::SafeHtml out;
  if (platform::Error err = templates().ExecuteHtml(&out, "Prologue", d)) {
    log::Errorf("error rendering HTML for Trace %s : %v", String(), err);
    return platform::SafeHtml::FromText("(error rendering Trace.HTML)");
  }
  return out;
}

// Logs the request's sizes, peer and timing on the span found in the context. Each side reports
// the other's address: the client fills server fields and the server fills client fields.
void Trace::OrvelRequestPayload(const platform::ContextPtr& ctx, const Payload& p) {
  const std::shared_ptr<trace::Span>* sp =
      ctx == nullptr ? nullptr : platform::ValueOf(ctx, &tracekey::TraceContextKey());
  if (sp == nullptr || *sp == nullptr) {
    log::Error("BUG: OrvelRequestPayload with invalid span context");
    return;
  }
  Network net;
  Lifetime lt;
  Auth auth;
  bool client;
  {
    // One snapshot under the lock keeps the fields consistent with each other and leaves the
    // message building and span logging outside it.
    std::lock_guard<std::mutex> l(mu_);
    net = network_;
    lt = lifetime_;
    auth = auth_;
    client = client_;
  }
  // These stay empty for peers that are not tcp or udp, and the matching fields are then left
  // unset, not sent as 0.
  std::optional<int32_t> ip, port;
  std::optional<std::string> ip46;
  ipPort(net.RemoteAddr, &ip, &ip46, &port);
  if (client) {
    perftools::tracing::RPCClientRequestInfo info;
    info.set_size_bytes_wire(p.WireLen);
    info.set_size_bytes_app(p.PayLen);
    if (ip) info.set_server_ip(*ip);
    if (ip46) info.set_server_ip46(*ip46);
    if (port) info.set_server_port(*port);
    info.set_enqueue_time(seconds(lt.Start));
    // Zero stands for no deadline, so the field is left out.
    if (lt.Deadline.count() != 0) info.set_deadline(seconds(lt.Deadline));
    info.set_security_level(securityLevel(auth));
    logOrvelEntry(**sp, "client req payload", 1, setter(std::move(info)));
  } else {
    perftools::tracing::RPCServerRequestInfo info;
    info.set_size_bytes_wire(p.WireLen);
    info.set_size_bytes_app(p.PayLen);
    if (ip) info.set_client_ip(*ip);
    if (ip46) info.set_client_ip46(*ip46);
    if (port) info.set_client_port(*port);
    // The local IP outputs exist because ipPort needs somewhere to write them; just the port is
    // reported.
    std::optional<int32_t> lip, lport;
    std::optional<std::string> lip46;
    ipPort(net.LocalAddr, &lip, &lip46, &lport);
    if (lport) info.set_server_port(*lport);
    info.set_server_receive_time(seconds(lt.Start));
    info.set_security_level(securityLevel(auth));
    info.set_rcvd_traffic_class(net.QOS.TrafficClass());
    logOrvelEntry(**sp, "server req", 1, setter(std::move(info)));
  }
}

// Picks one of three messages: streaming, client or server. Streaming is tested first, so it
// applies to both sides.
void Trace::OrvelResponsePayload(const platform::ContextPtr& ctx, const Payload& p,
                                 const status::Status* s) {
  const std::shared_ptr<trace::Span>* sp =
      ctx == nullptr ? nullptr : platform::ValueOf(ctx, &tracekey::TraceContextKey());
  if (sp == nullptr || *sp == nullptr) {
    log::Error("BUG: OrvelResponsePayload with invalid span context");
    return;
  }
  Network net;
  Lifetime lt;
  Auth auth;
  StreamState ss;
  bool client, streaming;
  {
    std::lock_guard<std::mutex> l(mu_);
    net = network_;
    lt = lifetime_;
    auth = auth_;
    ss = streamState_;
    client = client_;
    streaming = streaming_;
  }
  if (streaming) {
    perftools::tracing::RPCStreamingResponseInfo info;
    info.set_size_bytes_app(p.PayLen);
    info.set_size_bytes_wire(p.WireLen);
    info.set_seqno(ss.Seqno);
    logOrvelEntry(**sp, "", 4, setter(std::move(info)));
  } else if (client) {
    perftools::tracing::RPCClientResponseInfo info;
    info.set_size_bytes_wire(p.WireLen);
    info.set_size_bytes_app(p.PayLen);
    info.set_status(static_cast<int32_t>(rpcstatus::LegacyOfStatus(s)));
    info.mutable_server_info()->set_server_start_time(seconds(lt.ServerStart));
    info.mutable_server_info()->set_server_elapsed_time(seconds(lt.ServerElapsed));
    info.set_security_level(securityLevel(auth));
    info.set_rcvd_traffic_class(net.QOS.TrafficClass());
    logOrvelEntry(**sp, "client finished", 1, setter(std::move(info)));
  } else {
    perftools::tracing::RPCServerResponseInfo info;
    info.set_size_bytes_wire(p.WireLen);
    info.set_size_bytes_app(p.PayLen);
    // The response is taken as queued when the handler ends: a start at 100.0 s with 0.25 s
    // elapsed gives 100.25.
    info.set_enqueue_time(seconds(lt.Start + lt.Elapsed));
    info.mutable_processing_info()->set_server_start_time(seconds(lt.Start));
    info.mutable_processing_info()->set_server_elapsed_time(seconds(lt.Elapsed));
    if (!ss.Final) info.set_num_responses(ss.Seqno + 1);
    logOrvelEntry(**sp, "server resp", 1, setter(std::move(info)));
  }
}

// Dependencies are initialised before the flag is registered and the callback is added. The
// monitor URL is stored when zunderby runs that callback; until a URL is stored, remoteURL returns
// plain addresses.
void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    log::Init();
    zunderby::Init();
    envaddr::Init();
    tracekey::Init();
    trace::Init();
    requestz::Init();
    rpctypes::Init();
    maxPrintLen = flag::Int("rpc_max_proto_print_length", 1024,
                            "Only log the RPC arguments if the serialized protobuf is smaller than "
                            "this number of bytes.");
    zunderby::RegisterInit([] { storeMonitorURL(envaddr::CaskelMonitorURL()); });
    templates();
  });
}

}  // namespace zb::rpctrace
