#include "rpc/rpc/binarylog.h"

#include <thread>

#include "base/log/log.h"
#include "base/zunderby/zunderby.h"
#include "platform/prototext/codec.h"
#include "records/binarylog/binarylog.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/types.h"
#include "rpc/schema/frame.h"
#include "rpc/schema/logentry.h"
#include "tracing/trace/trace.h"

namespace zb::rpc {

namespace internal {

namespace {

struct binaryLogValues {
  varz::Int errors;
  varz::Int dropped;
  logQueue* queue = nullptr;
  std::mutex logMu;  // guards log and its lazy creation
  std::unique_ptr<binarylog::Log> log;
};

binaryLogValues& BV() {
  static auto* v = new binaryLogValues;
  return *v;
}

binarylog::Log* logLocked(binaryLogValues& v) {
  if (!v.log) v.log = binarylog::New(0);
  return v.log.get();
}

void writeLogEntry(logEntry& e) {
  binaryLogValues& v = BV();
  std::lock_guard<std::mutex> l(v.logMu);
  if (platform::Error err =
          logLocked(v)->Write(0, e.traceID, e.callID, e.buf, "rpc_logentry", e.ts)) {
    binaryLogErr(err);
  }
}

bool binaryLogOn() { return rpc_binarylog && rpc_binarylog->load(std::memory_order_relaxed); }

bool privatePayloadsLogged() {
  return TEST_ONLY_log_private_payloads &&
         TEST_ONLY_log_private_payloads->load(std::memory_order_relaxed);
}

// What one event logs.
struct recordPlan {
  int32_t type = 0;
  bool request = false;
  const google::protobuf::Message* msgType = nullptr;
};

bool planRecord(hookEvent ev, const Call& c, recordPlan* r) {
  const MethodDesc* md = c.md;
  const StreamDesc* sd = c.sd;
  const google::protobuf::Message* result = md ? md->ResultType : nullptr;
  switch (ev) {
    case hookClientRequestSent:
      r->request = true;
      if (sd) {
        *r = {::RPC_LogEntry::STREAM_CLIENT_REQUEST, true, sd->ClientMessageType};
      } else {
        *r = {::RPC_LogEntry::CLIENT_REQUEST, true, md ? md->ArgumentType : nullptr};
      }
      return true;
    case hookMessageReceived:
      if (!c.logStarted) return false;
      if (sd) {
        *r = {::RPC_LogEntry::STREAM_CLIENT_RESPONSE, false, sd->ServerMessageType};
      } else {
        *r = {::RPC_LogEntry::CLIENT_RESPONSE, false, result};
      }
      return true;
    case hookClientResponseReceived:
      if (!c.logStarted) return false;
      *r = {::RPC_LogEntry::CLIENT_RESPONSE, false, result};
      return true;
    case hookServerRequestReceived:
      if (sd) {
        *r = {::RPC_LogEntry::STREAM_SERVER_REQUEST, true, sd->ClientMessageType};
      } else {
        *r = {::RPC_LogEntry::SERVER_REQUEST, true, md ? md->ArgumentType : nullptr};
      }
      return true;
    case hookServerMessageSent:
      if (sd) {
        *r = {::RPC_LogEntry::STREAM_SERVER_RESPONSE, false, sd->ServerMessageType};
      } else {
        *r = {::RPC_LogEntry::SERVER_RESPONSE, false, result};
      }
      return true;
    case hookServerEnd: *r = {::RPC_LogEntry::SERVER_RESPONSE, false, result}; return true;
    default: return false;
  }
}

// The header a record logs. The call's own request header holds its
// encrypted extensions in plaintext (they are encrypted only while a frame
// is packed), so they never go into the log; and for a private call the log
// keeps only what anyone on the wire could see.
const ::RPC_Request* loggedRequest(const Call& c, scratchSpace& s) {
  if (!c.req) return nullptr;
  if (c.encrypted && !c.privacyBoosted && !privatePayloadsLogged()) {
    s.req = rpcschema::ClearCopy(*c.req);
    return &s.req;
  }
  if (!c.req->has_encrypted_extensions()) return c.req.get();
  s.req.CopyFrom(*c.req);
  s.req.clear_encrypted_extensions();
  return &s.req;
}

const ::RPC_Response* loggedResponse(const Call& c, scratchSpace& s) {
  if (c.encrypted && !c.privacyBoosted && !privatePayloadsLogged()) {
    s.resp = rpcschema::ClearCopy(c.resp);
    return &s.resp;
  }
  return &c.resp;
}

platform::Error loggedPeer(const Call& c, ::RPC_LogEntry* e) {
  if (!c.remoteAddr) return platform::NewError("rpc: binarylog: Call has no remote address");
  return rpcschema::SetLoggedPeer(e, &*c.remoteAddr);
}

platform::Error fillRecord(const recordPlan& plan, const Call& c, std::string_view kept,
                           int64_t payLen, const std::string* payloadType, logEntry* e) {
  ::RPC_LogEntry& entry = e->scratch.entry;
  entry.set_type(plan.type);
  entry.set_bytes(static_cast<int32_t>(payLen));
  // The headers are lent to the record for the time of marshalling, not
  // copied; they are taken back before the call's mutex is released.
  if (plan.request) {
    if (const ::RPC_Request* h = loggedRequest(c, e->scratch)) {
      entry.set_allocated_request(const_cast<::RPC_Request*>(h));
    }
  } else {
    entry.set_allocated_response(const_cast<::RPC_Response*>(loggedResponse(c, e->scratch)));
  }
  entry.set_payload(kept.data(), kept.size());
  if (payloadType) entry.set_payload_type(*payloadType);
  if (plan.request) {
    if (platform::Error err = loggedPeer(c, &entry)) binaryLogErr(err);
  }
  e->traceID = c.span ? c.span->TraceID : 0;
  e->callID = c.id;
  e->ts = std::chrono::system_clock::now();
  e->buf.clear();
  platform::Error err;
  if (entry.IsInitialized()) {
    entry.AppendPartialToString(&e->buf);
  } else {
    err = prototext::Marshal(entry).error();
  }
  if (entry.has_request()) entry.release_request();
  if (entry.has_response()) entry.release_response();
  entry.Clear();
  e->scratch.req.Clear();
  e->scratch.resp.Clear();
  return err;
}

}  // namespace

bool buildLogEntry(hookEvent ev, Call* c, const Payload& p, logEntry* e, platform::Error* err) {
  recordPlan plan;
  if (!planRecord(ev, *c, &plan)) return false;
  std::string_view kept = p.Pay.value_or(std::string_view());
  auto [limit, limited] = logSize(c->md, c->sd, plan.type);
  if (limited && static_cast<int64_t>(kept.size()) > limit) {
    kept = kept.substr(0, limit > 0 ? static_cast<size_t>(limit) : 0);
  }
  const std::string* typeName = nullptr;
  if (plan.msgType && rpc_binarylog_log_payload_types &&
      rpc_binarylog_log_payload_types->load(std::memory_order_relaxed)) {
    typeName = &plan.msgType->GetDescriptor()->full_name();
  }
  *err = fillRecord(plan, *c, kept, p.PayLen, typeName, e);
  return true;
}

void binaryLogErr(const platform::Error& err) {
  if (auto v = log::V(2)) v.Infof("rpc: binarylog: %s", err.message());
  BV().errors.Add(1);
}

// ---- the queue

logQueue::logQueue(int64_t bytesMax, writeFunc write, varz::Int* errors, varz::Int* dropped)
    : bytesMax_(bytesMax), write_(std::move(write)), errors_(errors), dropped_(dropped) {
  std::thread([this] { writer(); }).detach();
}

void logQueue::takeChargeLocked(const logEntry& e) {
  bytesUsed_ -= charge(e);
  if (bytesUsed_ < 0) log::Error("BUG: rpc: logQueue bytesUsed < 0");
}

void logQueue::Log(const fillFunc& fill) {
  logEntryRef e;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!free_.empty()) {
      e = std::move(free_.back());
      free_.pop_back();
      takeChargeLocked(*e);
    }
    while (bytesMax_ - bytesUsed_ < kMinRoom && !free_.empty()) {
      takeChargeLocked(*free_.back());
      free_.pop_back();
    }
    if (bytesMax_ - bytesUsed_ < kMinRoom) {
      if (e && charge(*e) <= bytesMax_ - bytesUsed_) {
        bytesUsed_ += charge(*e);
        free_.push_back(std::move(e));
      }
      dropped_->Add(1);
      return;
    }
  }
  if (e) {
    e->buf.clear();
  } else {
    e = std::make_unique<logEntry>();
    e->buf.reserve(kInitialBuffer);
  }
  if (platform::Error err = fill(e.get())) {
    if (auto v = log::V(2)) v.Infof("rpc: binarylog: %s", err.message());
    errors_->Add(1);
    std::lock_guard<std::mutex> l(mu_);
    if (charge(*e) <= bytesMax_ - bytesUsed_) {
      bytesUsed_ += charge(*e);
      free_.push_back(std::move(e));
    }
    return;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    while (bytesMax_ - bytesUsed_ < charge(*e) && !free_.empty()) {
      takeChargeLocked(*free_.back());
      free_.pop_back();
    }
    if (charge(*e) > bytesMax_ - bytesUsed_) {
      dropped_->Add(1);
      return;
    }
    bytesUsed_ += charge(*e);
    queue_.push_back(std::move(e));
  }
  // Lost when the writer is busy; the entry then waits for the next wake-up.
  flush_.TrySend(nullptr);
}

void logQueue::writer() {
  std::vector<logEntryRef> taken;
  for (;;) {
    std::optional<std::shared_ptr<platform::Chan<bool>>> req = flush_.Recv();
    if (!req) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      taken.swap(queue_);
    }
    for (logEntryRef& e : taken) {
      write_(*e);
      std::lock_guard<std::mutex> l(mu_);
      free_.push_back(std::move(e));
    }
    taken.clear();
    if (*req) (*req)->TrySend(true);
  }
}

void logQueue::drain() {
  auto reply = std::make_shared<platform::Chan<bool>>(1);
  flush_.Send(reply);
  reply->Recv();
}

int64_t logQueue::bytesUsed() const {
  std::lock_guard<std::mutex> l(mu_);
  return bytesUsed_;
}
size_t logQueue::spares() const {
  std::lock_guard<std::mutex> l(mu_);
  return free_.size();
}
void logQueue::setBytesUsed(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  bytesUsed_ = n;
}

// ---- package values and start-up

void MakeBinaryLogValues() {
  binaryLogValues& v = BV();
  v.queue = new logQueue(kQueueBytes, writeLogEntry, &v.errors, &v.dropped);
  varz::Publish("rpc-binary-log-errors", &v.errors);
  varz::Publish("rpc-binary-log-entries-dropped", &v.dropped);
}

logQueue& BinaryLogQueue() { return *BV().queue; }
varz::Int& BinaryLogErrors() { return BV().errors; }
varz::Int& BinaryLogDropped() { return BV().dropped; }

std::string BinaryLogFilename() {
  binaryLogValues& v = BV();
  std::lock_guard<std::mutex> l(v.logMu);
  return v.log ? v.log->Filename() : "";
}

void RegisterBinaryLogFlush() { zunderby::OnFlush(flushBinaryLog); }

void AddBinaryLogHooks() {
  AddPayloadSizeHook(logSize);
  AddCallHook(binaryLogHook);
  zunderby::RegisterInit([] {
    if (!binaryLogOn()) return;
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        flushBinaryLog();
      }
    }).detach();
  });
}

}  // namespace internal

void binaryLogHook(hookEvent ev, Call* c, const Payload& p) {
  if (!internal::binaryLogOn()) return;
  if (ev == hookClientRequestSent) c->logStarted = true;
  internal::recordPlan plan;
  if (!internal::planRecord(ev, *c, &plan)) return;
  internal::BinaryLogQueue().Log([&](internal::logEntry* e) {
    platform::Error err;
    internal::buildLogEntry(ev, c, p, e, &err);
    return err;
  });
}

std::pair<int64_t, bool> logSize(const MethodDesc* m, const StreamDesc* s, int32_t type) {
  rpcschema::CallDescriptions d;
  if (m) {
    d.method.present = true;
    if (m->OptionalFields & kMethodClientLogging) d.method.client = m->ClientLogging;
    if (m->OptionalFields & kMethodServerLogging) d.method.server = m->ServerLogging;
  }
  if (s) {
    d.stream.present = true;
    if (s->OptionalFields & kStreamClientLogging) d.stream.client = s->ClientLogging;
    if (s->OptionalFields & kStreamServerLogging) d.stream.server = s->ServerLogging;
  }
  rpcschema::LogLimits limits;
  limits.full_messages = rpc_log_full_messages ? rpc_log_full_messages->bits() : 0;
  if (rpc_client_logging_size) limits.client_logging_size = rpc_client_logging_size->load();
  if (rpc_server_logging_size) limits.server_logging_size = rpc_server_logging_size->load();
  int64_t n = rpcschema::LogSize(type, d, limits);
  if (n == rpcschema::kWholePayload) return {0, false};
  return {n, true};
}

void flushBinaryLog() {
  if (!internal::binaryLogOn()) return;
  internal::BinaryLogQueue().drain();
  internal::binaryLogValues& v = internal::BV();
  std::lock_guard<std::mutex> l(v.logMu);
  binarylog::Log* bl = internal::logLocked(v);
  if (platform::Error err = bl->Flush()) {
    internal::binaryLogErr(err);
    log::Errorf("rpc: failed to flush binary log to %v: %v", bl->Filename(), err);
  } else if (auto vv = log::V(1)) {
    vv.Infof("rpc: flushed binary log to %q", bl->Filename());
  }
}

}  // namespace zb::rpc
