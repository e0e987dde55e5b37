#include "rpc/rpc/binarylog.h"

#include <algorithm>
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

scratchSpace& threadScratch() {
  thread_local scratchSpace s;
  return s;
}

platform::Error fillRecord(const recordPlan& plan, const Call& c, std::string_view kept,
                           int64_t payLen, const std::string* payloadType, logEntry* e) {
  scratchSpace& scratch = threadScratch();
  ::RPC_LogEntry& entry = scratch.entry;
  entry.set_type(plan.type);
  entry.set_bytes(static_cast<int32_t>(payLen));
  // The headers are lent to the record for the time of marshalling, not
  // copied; they are taken back before the call's mutex is released.
  const ::RPC_Request* reqHeader = nullptr;
  const ::RPC_Response* respHeader = nullptr;
  if (plan.request) {
    reqHeader = loggedRequest(c, scratch);
    if (reqHeader) entry.set_allocated_request(const_cast<::RPC_Request*>(reqHeader));
  } else {
    respHeader = loggedResponse(c, scratch);
    entry.set_allocated_response(const_cast<::RPC_Response*>(respHeader));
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
  if (entry.has_request()) (void)entry.release_request();
  if (entry.has_response()) (void)entry.release_response();
  entry.Clear();
  if (reqHeader == &scratch.req) scratch.req.Clear();
  if (respHeader == &scratch.resp) scratch.resp.Clear();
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
    : write_(std::move(write)), errors_(errors), dropped_(dropped), bytesMax_(bytesMax) {
  std::thread([this] { writer(); }).detach();
}

struct logQueue::threadCaches {
  std::vector<std::pair<logQueue*, spareCache*>> caches;
  ~threadCaches() {
    ended() = true;
    for (auto& [q, c] : caches) q->releaseCache(c);
  }
  // Set once the thread's caches are gone: a record logged later by the
  // same thread (from another thread-local's destructor) uses the shared
  // spares directly.
  static bool& ended() {
    thread_local bool e = false;
    return e;
  }
};

logQueue::spareCache* logQueue::threadCache() {
  if (threadCaches::ended()) return nullptr;
  thread_local threadCaches mine;
  for (auto& [q, c] : mine.caches) {
    if (q == this) return c;
  }
  spareCache* c;
  {
    std::lock_guard<std::mutex> l(cachesMu_);
    if (!unowned_.empty()) {
      c = unowned_.back();
      unowned_.pop_back();
    } else {
      caches_.push_back(std::make_unique<spareCache>());
      c = caches_.back().get();
    }
  }
  mine.caches.emplace_back(this, c);
  return c;
}

void logQueue::releaseCache(spareCache* c) {
  {
    std::lock_guard<std::mutex> l(c->mu);
    std::lock_guard<std::mutex> f(freeMu_);
    free_.insert(free_.end(), c->spares.begin(), c->spares.end());
    c->spares.clear();
  }
  std::lock_guard<std::mutex> l(cachesMu_);
  unowned_.push_back(c);
}

logQueue::spare logQueue::takeSpare(spareCache* own) {
  spare s;
  if (!own) {
    std::lock_guard<std::mutex> f(freeMu_);
    if (!free_.empty()) {
      s = free_.back();
      free_.pop_back();
    }
    return s;
  }
  std::lock_guard<std::mutex> l(own->mu);
  if (own->spares.empty()) {
    std::lock_guard<std::mutex> f(freeMu_);
    const size_t n = std::min(free_.size(), kSparesTaken);
    own->spares.insert(own->spares.end(), free_.end() - static_cast<std::ptrdiff_t>(n),
                       free_.end());
    free_.resize(free_.size() - n);
  }
  if (own->spares.empty()) return s;
  s = own->spares.back();
  own->spares.pop_back();
  // The entry of the next record: its line comes from the writer's cache
  // while this record is built.
  if (!own->spares.empty()) __builtin_prefetch(own->spares.back().e, 1);
  // The buffer's first lines, which the record is marshalled into: the
  // writer read them last.
  const char* b = s.e->buf.data();
  for (size_t i = 0; i < kPrefetchedBuffer && i < s.e->buf.capacity(); i += 64) {
    __builtin_prefetch(b + i, 1);
  }
  return s;
}

void logQueue::keepSpare(spareCache* own, spare s) {
  if (own) {
    std::lock_guard<std::mutex> l(own->mu);
    own->spares.push_back(s);
    return;
  }
  std::lock_guard<std::mutex> f(freeMu_);
  free_.push_back(s);
}

int64_t logQueue::giveBack(int64_t charge) {
  const int64_t used = bytesUsed_.fetch_sub(charge) - charge;
  if (used < 0) log::Error("BUG: rpc: logQueue bytesUsed < 0");
  return used;
}

bool logQueue::tryCharge(int64_t c, int64_t used) {
  // `used` is a guess, often stale: a failed exchange brings the line over
  // for writing and gives the current value at once, where a load first
  // would fetch the line twice, to read and then to write.
  for (;;) {
    if (c > bytesMax_ - used) {
      const int64_t now = bytesUsed_.load();
      if (now == used) return false;
      used = now;
      continue;
    }
    if (bytesUsed_.compare_exchange_weak(used, used + c)) return true;
  }
}

bool logQueue::discardSpare(spareCache* own) {
  spare s;
  auto takeFrom = [&s](std::vector<spare>& v) {
    if (v.empty()) return false;
    s = v.back();
    v.pop_back();
    return true;
  };
  if (own) {
    std::lock_guard<std::mutex> l(own->mu);
    takeFrom(own->spares);
  }
  if (!s.e) {
    std::lock_guard<std::mutex> f(freeMu_);
    takeFrom(free_);
  }
  if (!s.e) {
    // The spares other threads hold: rare, as it takes a queue so full
    // that the shared list is empty.
    std::lock_guard<std::mutex> r(cachesMu_);
    for (auto& c : caches_) {
      if (c.get() == own) continue;
      std::lock_guard<std::mutex> l(c->mu);
      if (takeFrom(c->spares)) break;
    }
  }
  if (!s.e) return false;
  giveBack(s.charge);
  delete s.e;
  return true;
}

void logQueue::push(logEntry* e) {
  logEntry* head = intake_.load(std::memory_order_relaxed);
  do {
    e->next = head;
  } while (!intake_.compare_exchange_weak(head, e, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
}

void logQueue::Log(const fillFunc& fill) {
  spareCache* own = threadCache();
  const spare taken = takeSpare(own);
  logEntry* e = taken.e;
  int64_t used = e ? giveBack(taken.charge) : bytesUsed_.load(std::memory_order_relaxed);
  while (bytesMax_ - used < kMinRoom && discardSpare(own)) {
    used = bytesUsed_.load(std::memory_order_relaxed);
  }
  if (bytesMax_ - used < kMinRoom) {
    if (e && tryCharge(taken.charge, used)) {
      keepSpare(own, taken);
    } else {
      delete e;
    }
    dropped_->Add(1);
    return;
  }
  // A spare's buffer still holds its last record: the fill step empties it
  // when it writes the new one.
  if (!e) {
    e = new logEntry;
    e->buf.reserve(kInitialBuffer);
  }
  if (platform::Error err = fill(e)) {
    if (auto v = log::V(2)) v.Infof("rpc: binarylog: %s", err.message());
    errors_->Add(1);
    const int64_t c = charge(*e);
    if (tryCharge(c, used)) {
      keepSpare(own, {e, c});
    } else {
      delete e;
    }
    return;
  }
  e->charge = charge(*e);
  while (!tryCharge(e->charge, used)) {
    used = bytesUsed_.load();
    if (!discardSpare(own)) {
      delete e;
      dropped_->Add(1);
      return;
    }
  }
  push(e);
  // A writer in a pass looks at the intake again before it waits. Lost when
  // the writer is not waiting; the entry then waits for the next wake-up.
  if (!writing_.load()) flush_.TrySend(nullptr);
}

void logQueue::writer() {
  using reply = std::shared_ptr<platform::Chan<bool>>;
  // The select below needs the channel by shared pointer; the queue is
  // never destroyed, so it needs no owner.
  const std::shared_ptr<platform::Chan<reply>> requests(std::shared_ptr<void>(), &flush_);
  std::vector<logEntry*> taken;
  std::vector<reply> replies;  // flush requests waiting for their pass
  // A flush request is answered once a pass taken after it is written.
  auto answer = [&replies](size_t n) {
    for (size_t i = 0; i < n; i++) replies[i]->TrySend(true);
    replies.erase(replies.begin(), replies.begin() + static_cast<std::ptrdiff_t>(n));
  };
  // Takes the whole intake, oldest first.
  auto take = [this, &taken] {
    // Sequentially consistent: after writing_ is cleared, this must see
    // every record whose producer still saw it set.
    logEntry* e = intake_.exchange(nullptr);
    const auto from = static_cast<std::ptrdiff_t>(taken.size());
    for (; e; e = e->next) taken.push_back(e);
    std::reverse(taken.begin() + from, taken.end());
  };
  bool writing = false;  // what writing_ holds
  auto setWriting = [this, &writing](bool w) {
    if (writing == w) return;
    writing = w;
    writing_.store(w);
  };
  for (;;) {
    std::optional<reply> req = flush_.Recv();
    if (!req) return;
    if (*req) replies.push_back(std::move(*req));
    // Records queued while the writer works offer no wake-ups (producers
    // see writing_), so it looks at the intake again before it waits. Left
    // to the next wake-up instead, they could fill the queue while the
    // writer idles, and a full queue drops every later record without
    // waking it.
    //
    // After writing, the writer stays awake for a moment and looks again:
    // while calls go on, their records gather and are written in passes,
    // and their producers do not pay for waking the writer record by record.
    // Flush requests are taken meanwhile, so a flush never waits for the
    // calls to stop.
    bool wroteSinceLinger = false;
    for (;;) {
      const size_t answerable = replies.size();
      take();
      if (taken.empty() && !wroteSinceLinger && writing) {
        // A producer that still saw writing_ set offered no wake-up; one
        // that sees it clear does. Either way its record is found.
        setWriting(false);
        take();
      }
      if (taken.empty()) {
        answer(answerable);
        if (!wroteSinceLinger) break;
        bool closed = false;
        platform::Select sel;
        sel.Recv(requests, [&](std::optional<reply> r) {
          if (!r) {
            closed = true;
          } else if (*r) {
            replies.push_back(std::move(*r));
          }
        });
        sel.After(kWriterLinger, [&] { wroteSinceLinger = false; });
        sel.Run();
        if (closed) return;
        continue;
      }
      setWriting(true);
      writeTaken(taken);
      wroteSinceLinger = true;
      answer(answerable);
      if (std::optional<reply> r = flush_.TryRecv(); r && *r) replies.push_back(std::move(*r));
    }
  }
}

void logQueue::writeTaken(std::vector<logEntry*>& taken) {
  // Written entries go back to the spares some at a time, with their
  // charge: soon enough that producers find spares during a long pass, and
  // seldom enough that the writer rarely meets a producer at the lock.
  for (size_t i = 0; i < taken.size();) {
    const size_t end = std::min(taken.size(), i + kSparesReturned);
    for (size_t j = i; j < end; j++) write_(*taken[j]);
    std::lock_guard<std::mutex> f(freeMu_);
    for (; i < end; i++) free_.push_back({taken[i], taken[i]->charge});
  }
  taken.clear();
}

void logQueue::drain() {
  auto reply = std::make_shared<platform::Chan<bool>>(1);
  flush_.Send(reply);
  reply->Recv();
}

int64_t logQueue::bytesUsed() const { return bytesUsed_.load(); }

size_t logQueue::spares() const {
  size_t n;
  {
    std::lock_guard<std::mutex> f(freeMu_);
    n = free_.size();
  }
  std::lock_guard<std::mutex> r(cachesMu_);
  for (const auto& c : caches_) {
    std::lock_guard<std::mutex> l(c->mu);
    n += c->spares.size();
  }
  return n;
}

void logQueue::setBytesUsed(int64_t n) { bytesUsed_.store(n); }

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
