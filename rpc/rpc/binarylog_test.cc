// The binary RPC log: which record each call event gives, what a record
// keeps of payloads, headers and peers, the bounded queue with its writer,
// and records read back from the BINARY_INFO file.
#include "rpc/rpc/binarylog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/zunderby/testinit.h"
#include "file/logging/blog.pb.h"
#include "net/rpc/rpc.pb.h"
#include "net/rpc/stream.pb.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"
#include "records/binarylog/binarylog.h"
#include "records/recordio/reader.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/types.h"
#include "rpc/schema/logentry.h"
#include "testing/testutil.h"
#include "tracing/trace/trace.h"

namespace zb::rpc {
namespace {

namespace fs = std::filesystem;
using internal::logEntry;
using internal::logQueue;

testutil::TempDir* LogDir() {
  static auto* d = new testutil::TempDir;
  return d;
}

// The framework is started once, with the binary log's files in a
// temporary directory, before any record is written.
class BinaryLogEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    binarylog::BlogDirFlag()->store(LogDir()->path());
    (void)flag::Set("log_dir", LogDir()->path());
    (void)flag::Set("syslog_on_start", "false");
    (void)flag::Set("silent_init", "true");
    (void)flag::Set("logtostderr", "true");
    zunderby::testinit::Start();
  }
  void TearDown() override { delete LogDir(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BinaryLogEnv);

MethodDesc* Method(int32_t optional = 0, int32_t clientLogging = 0) {
  auto* m = new MethodDesc;
  m->MethodName = "Get";
  m->ArgumentType = &RPC_SecurityHeader::default_instance();
  m->ResultType = &RPC_AuthMessage::default_instance();
  m->OptionalFields = optional;
  m->ClientLogging = clientLogging;
  return m;
}
const MethodDesc& TheMethod() {
  static MethodDesc* m = Method();
  return *m;
}
const StreamDesc& TheStream() {
  static StreamDesc* s = [] {
    auto* d = new StreamDesc;
    d->StreamName = "Watch";
    d->ClientMessageType = &::rpc::StreamHeader::default_instance();
    d->ServerMessageType = &RPC_Response::default_instance();
    return d;
  }();
  return *s;
}

CallRef NewCall(bool client, bool stream) {
  auto c = std::make_shared<Call>();
  if (client) c->client = reinterpret_cast<ClientConn*>(0x10);
  if (stream) {
    c->sd = &TheStream();
  } else {
    c->md = &TheMethod();
  }
  c->id = 0x1234;
  c->span = std::make_shared<trace::Span>();
  c->span->TraceID = 0xabcd;
  c->req = std::make_shared<::RPC_Request>();
  c->req->set_id(0x1234);
  c->req->set_method("/S.Get");
  c->resp.set_id(0x1234);
  c->remoteAddr = rpctypes::NetAddr{"tcp", ipaddress::IPv4(10, 1, 2, 3), "", 99};
  return c;
}

// The record an event gives, or none.
std::optional<RPC_LogEntry> Record(hookEvent ev, Call* c, const Payload& p) {
  logEntry e;
  platform::Error err;
  if (!internal::buildLogEntry(ev, c, p, &e, &err)) return std::nullopt;
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(e.traceID, 0xabcdu);
  EXPECT_EQ(e.callID, 0x1234u);
  RPC_LogEntry out;
  EXPECT_FALSE(prototext::Unmarshal(e.buf, &out));
  return out;
}

Payload Bytes(const std::string& s) {
  return Payload{std::string_view(s), static_cast<int64_t>(s.size()),
                 static_cast<int64_t>(s.size()), static_cast<int64_t>(s.size())};
}

TEST(BinaryLogRecords, EventTable) {
  const struct {
    bool client, stream, started;
    hookEvent ev;
    int type;  // -1: nothing logged
    bool request;
    std::string payloadType;
  } cases[] = {
      {true, false, false, hookClientStart, -1, false, ""},
      {true, false, true, hookClientEnd, -1, false, ""},
      {true, false, false, hookClientRequestSent, 0, true, "RPC_SecurityHeader"},
      {true, true, false, hookClientRequestSent, 5, true, "rpc.StreamHeader"},
      // Responses of a call whose request was never logged log nothing.
      {true, false, false, hookClientResponseReceived, -1, false, ""},
      {true, false, false, hookMessageReceived, -1, false, ""},
      {true, false, true, hookClientResponseReceived, 1, false, "RPC_AuthMessage"},
      {true, false, true, hookMessageReceived, 1, false, "RPC_AuthMessage"},
      {true, true, true, hookMessageReceived, 6, false, "RPC_Response"},
      {false, false, false, hookServerRequestReceived, 2, true, "RPC_SecurityHeader"},
      {false, true, false, hookServerRequestReceived, 7, true, "rpc.StreamHeader"},
      {false, false, false, hookServerMessageSent, 3, false, "RPC_AuthMessage"},
      {false, true, false, hookServerMessageSent, 8, false, "RPC_Response"},
      {false, false, false, hookServerEnd, 3, false, "RPC_AuthMessage"},
      {false, true, false, hookServerEnd, 3, false, ""},  // no method: no result type
  };
  const std::string pay = "abc";
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "event " << tc.ev << " stream " << tc.stream);
    CallRef c = NewCall(tc.client, tc.stream);
    c->logStarted = tc.started;
    std::optional<RPC_LogEntry> r = Record(tc.ev, c.get(), Bytes(pay));
    if (tc.type < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type(), tc.type);
    EXPECT_EQ(r->bytes(), 3);
    EXPECT_EQ(r->payload(), "abc");
    EXPECT_EQ(r->has_request(), tc.request);
    EXPECT_EQ(r->has_response(), !tc.request);
    EXPECT_EQ(r->has_peer_port(), tc.request);  // peer fields on requests only
    EXPECT_EQ(r->payload_type(), tc.payloadType);
    EXPECT_FALSE(r->has_bytes_after_filtering() || r->has_enqueue_time() || r->has_status());
  }

  // With neither descriptor a request still logs, without a type.
  CallRef bare = NewCall(true, false);
  bare->md = nullptr;
  std::optional<RPC_LogEntry> r = Record(hookClientRequestSent, bare.get(), Bytes(pay));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type(), 0);
  EXPECT_FALSE(r->has_payload_type());

  rpc_binarylog_log_payload_types->store(false);
  r = Record(hookClientRequestSent, NewCall(true, false).get(), Bytes(pay));
  rpc_binarylog_log_payload_types->store(true);
  EXPECT_FALSE(r->has_payload_type());
}

TEST(BinaryLogRecords, PayloadSizes) {
  const std::string big(1000, 'x');
  CallRef c = NewCall(true, false);
  std::optional<RPC_LogEntry> r = Record(hookClientRequestSent, c.get(), Bytes(big));
  EXPECT_EQ(r->bytes(), 1000);
  EXPECT_EQ(r->payload().size(), 256u);

  ASSERT_FALSE(rpc_log_full_messages->Set("client_request"));
  r = Record(hookClientRequestSent, c.get(), Bytes(big));
  EXPECT_EQ(r->payload().size(), 1000u);
  r = Record(hookServerEnd, NewCall(false, false).get(), Bytes(big));
  EXPECT_EQ(r->payload().size(), 256u);  // other kinds keep their limit
  ASSERT_FALSE(rpc_log_full_messages->Set(""));

  // A logging size the method gives itself, 0 or below, keeps nothing.
  for (int32_t size : {0, -5}) {
    std::unique_ptr<MethodDesc> m(Method(kMethodClientLogging, size));
    c->md = m.get();
    r = Record(hookClientRequestSent, c.get(), Bytes(big));
    EXPECT_EQ(r->bytes(), 1000) << size;
    EXPECT_TRUE(r->has_payload()) << size;
    EXPECT_EQ(r->payload(), "") << size;
  }
  // Without its bit the setting is not given.
  std::unique_ptr<MethodDesc> unset(Method(0, 0));
  c->md = unset.get();
  EXPECT_EQ(Record(hookClientRequestSent, c.get(), Bytes(big))->payload().size(), 256u);

  EXPECT_EQ(logSize(&TheMethod(), nullptr, RPC_LogEntry::CLIENT_REQUEST),
            std::make_pair(int64_t{256}, true));
}

// The hook runner hides a private call's payload; the log also hides every
// header field that travels only inside the ciphertext.
TEST(BinaryLogRecords, EncryptedCallsLogOnlyWhatTravelsInTheClear) {
  std::vector<RPC_LogEntry> logged;
  CallRef c = NewCall(true, false);
  c->encrypted = true;
  c->req->set_encrypted_extensions("secret-extension");
  c->req->set_package_name("secret.package");
  c->req->mutable_privacy_context()->mutable_ddt();
  c->req->set_deadline(5);
  c->req->mutable_stream_header()->set_tokens(7);
  c->req->mutable_stream_header()->set_sequence(3);
  c->resp.set_error_detail("secret-detail");
  c->resp.set_status(4);
  const std::string big(1000, 'p');
  Payload pay = Bytes(big);
  Payload hidden = pay;
  hidden.Pay = std::string_view();  // what the runner hands on

  std::optional<RPC_LogEntry> r = Record(hookClientRequestSent, c.get(), hidden);
  EXPECT_EQ(r->bytes(), 1000);
  EXPECT_EQ(r->payload(), "");
  const RPC_Request& h = r->request();
  EXPECT_FALSE(h.has_encrypted_extensions());
  EXPECT_FALSE(h.has_package_name());
  EXPECT_FALSE(h.has_privacy_context());
  EXPECT_EQ(h.method(), "/S.Get");
  EXPECT_EQ(h.deadline(), 5);
  EXPECT_EQ(h.stream_header().sequence(), 3);
  EXPECT_FALSE(h.stream_header().has_tokens());
  c->logStarted = true;
  r = Record(hookClientResponseReceived, c.get(), hidden);
  EXPECT_FALSE(r->response().has_error_detail());
  EXPECT_EQ(r->response().status(), 4);

  // Boosted by policy only: the header as it stands, still without the
  // plaintext extensions.
  c->privacyBoosted = true;
  r = Record(hookClientRequestSent, c.get(), pay);
  EXPECT_EQ(r->payload().size(), 256u);
  EXPECT_FALSE(r->request().has_encrypted_extensions());
  EXPECT_EQ(r->request().package_name(), "secret.package");
  EXPECT_EQ(c->req->encrypted_extensions(), "secret-extension");  // the call's own is untouched
}

TEST(BinaryLogRecords, PeerFields) {
  const int64_t errors = internal::BinaryLogErrors().Get();
  const struct {
    rpctypes::NetAddr addr;
    std::string ip46;
    std::optional<int64_t> ip;
    int32_t port;
  } cases[] = {
      {{"tcp", *ipaddress::ParseIP("::ffff:10.1.2.3"), "", 99},
       std::string("\x0a\x01\x02\x03", 4),
       50462986,
       99},
      {{"udp", std::string("\x0a\x01\x02\x03", 4), "", 5},
       std::string("\x0a\x01\x02\x03", 4),
       50462986,
       5},
      {{"tcp6", *ipaddress::ParseIP("2001:db8::1"), "", 443},
       *ipaddress::ParseIP("2001:db8::1"),
       std::nullopt,
       443},
      // Any other address is read from its text.
      {{"unix", "", "10.1.2.3:77", 0}, std::string("\x0a\x01\x02\x03", 4), 50462986, 77},
      {{"unix", "", "::1", 0}, *ipaddress::ParseIP("::1"), std::nullopt, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr.String());
    CallRef c = NewCall(false, false);
    c->remoteAddr = tc.addr;
    std::optional<RPC_LogEntry> r = Record(hookServerRequestReceived, c.get(), Bytes("x"));
    EXPECT_EQ(r->peer_ip46(), tc.ip46);
    EXPECT_EQ(r->has_peer_ip(), tc.ip.has_value());
    if (tc.ip) {
      EXPECT_EQ(r->peer_ip(), *tc.ip);
    }
    EXPECT_EQ(r->peer_port(), tc.port);
  }
  EXPECT_EQ(internal::BinaryLogErrors().Get(), errors);

  // Failures are counted and the record is still logged, without peer.
  const struct {
    std::optional<rpctypes::NetAddr> addr;
  } bad[] = {{std::nullopt},
             {rpctypes::NetAddr{"unix", "", "/tmp/sock", 0}},
             {rpctypes::NetAddr{"unix", "", "10.1.2.3:x", 0}}};
  for (const auto& tc : bad) {
    CallRef c = NewCall(false, false);
    c->remoteAddr = tc.addr;
    std::optional<RPC_LogEntry> r = Record(hookServerRequestReceived, c.get(), Bytes("x"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_peer_port() || r->has_peer_ip46());
  }
  EXPECT_EQ(internal::BinaryLogErrors().Get(), errors + 3);
  RPC_LogEntry e;
  EXPECT_EQ(rpcschema::SetLoggedPeer(&e, nullptr).message(),
            "rpc: binarylog: Call has no remote address");
}

// A queue of its own, whose writer records what it is given.
struct TestQueue {
  std::mutex mu;
  std::vector<uint64_t> written;
  std::atomic<bool> slow{false};
  std::atomic<int> writes{0};  // writes begun
  varz::Int errors, dropped;
  logQueue* q;
  explicit TestQueue(int64_t max = internal::kQueueBytes) {
    q = new logQueue(
        max,
        [this](logEntry& e) {
          writes++;
          while (slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::lock_guard<std::mutex> l(mu);
          written.push_back(e.callID);
        },
        &errors, &dropped);
  }
  void Log(uint64_t id, size_t size = 100) {
    q->Log([id, size](logEntry* e) {
      e->callID = id;
      e->buf.assign(size, 'r');
      return platform::Error();
    });
  }
  std::vector<uint64_t> Written() {
    std::lock_guard<std::mutex> l(mu);
    return written;
  }
  // Waits, without a flush, until `n` records are written.
  bool WaitWritten(size_t n) {
    for (int i = 0; i < 5000; i++) {
      if (Written().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST(BinaryLogQueue, FlushWaitsForEveryEarlierRecordInOrder) {
  TestQueue t;
  t.slow = true;  // the writer is busy: wake-ups are lost, records wait
  for (uint64_t i = 1; i <= 50; i++) t.Log(i);
  t.slow = false;
  t.q->drain();
  std::vector<uint64_t> want(50);
  for (uint64_t i = 0; i < 50; i++) want[i] = i + 1;
  EXPECT_EQ(t.Written(), want);
  EXPECT_EQ(t.dropped.Get(), 0);

  // Written entries are kept as charged spares and reused.
  const int64_t used = t.q->bytesUsed();
  EXPECT_GT(t.q->spares(), 0u);
  EXPECT_GE(used, static_cast<int64_t>(t.q->spares()) * (internal::kInitialBuffer + 280));
  t.Log(51);
  t.q->drain();
  EXPECT_EQ(t.q->bytesUsed(), used);
}

// Records queued while the writer is busy take none of their wake-ups;
// they are written when it is done, even when nothing wakes it again. Here
// the queue fills up behind a slow write, and every later record is
// dropped without offering a wake-up.
TEST(BinaryLogQueue, RecordsQueuedDuringAWriteAreWrittenWithoutAWakeUp) {
  const int64_t entry = internal::kInitialBuffer + internal::kEntryOverhead;
  TestQueue t(4 * entry + internal::kMinRoom);
  t.slow = true;
  t.Log(1);
  // A flush makes sure the writer takes the first record (its own wake-up
  // is lost if the writer has not reached its wait yet) and stays in the
  // slow write.
  std::thread flusher([&t] { t.q->drain(); });
  for (int i = 0; i < 5000 && t.writes.load() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(t.writes.load(), 1);
  for (uint64_t i = 2; i <= 10; i++) t.Log(i);
  EXPECT_GT(t.dropped.Get(), 0);
  const size_t queued = 10 - static_cast<size_t>(t.dropped.Get());
  t.slow = false;
  flusher.join();
  EXPECT_TRUE(t.WaitWritten(queued)) << t.Written().size() << " of " << queued;
  std::vector<uint64_t> want;
  for (uint64_t i = 1; i <= queued; i++) want.push_back(i);
  EXPECT_EQ(t.Written(), want);
}

// The writer works through a steady flow of records in passes; a flush
// still returns, with everything queued before it written, while the flow
// never stops.
TEST(BinaryLogQueue, FlushReturnsWhileRecordsKeepComing) {
  TestQueue t;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> last{0};
  std::thread producer([&] {
    for (uint64_t i = 1; !stop.load(); i++) {
      t.Log(i);
      last.store(i);
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  for (int round = 0; round < 20; round++) {
    while (last.load() == 0) std::this_thread::yield();
    const uint64_t before = last.load();
    t.q->drain();
    std::vector<uint64_t> w = t.Written();
    ASSERT_FALSE(w.empty());
    EXPECT_GE(w.back(), before) << "round " << round;
  }
  stop = true;
  producer.join();
  t.q->drain();
  std::vector<uint64_t> w = t.Written();
  EXPECT_EQ(static_cast<int64_t>(w.size()) + t.dropped.Get(), static_cast<int64_t>(last.load()));
  EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
}

TEST(BinaryLogQueue, FullQueueDropsAndCounts) {
  TestQueue t;
  t.q->setBytesUsed(internal::kQueueBytes);
  t.Log(1);
  EXPECT_EQ(t.dropped.Get(), 1);
  t.q->drain();
  EXPECT_TRUE(t.Written().empty());

  // A record that grew past the room left is dropped after it is built.
  TestQueue small(internal::kMinRoom + 2000);
  small.Log(2, 20000);
  EXPECT_EQ(small.dropped.Get(), 1);

  // A failed build is an error, not a drop, and the entry stays a spare.
  TestQueue failing;
  failing.q->Log([](logEntry*) { return platform::NewError("marshal failed"); });
  EXPECT_EQ(failing.errors.Get(), 1);
  EXPECT_EQ(failing.dropped.Get(), 0);
  EXPECT_EQ(failing.q->spares(), 1u);
}

TEST(BinaryLogQueue, SparesAreDiscardedToMakeRoom) {
  TestQueue t(2 * internal::kMinRoom + 1000);
  // The writer is held inside its first write, so the second record cannot
  // reuse the first one's entry as a spare: both end as spares.
  t.slow = true;
  for (uint64_t i = 1; i <= 2; i++) t.Log(i);
  t.slow = false;
  t.q->drain();
  ASSERT_EQ(t.q->spares(), 2u);
  t.q->setBytesUsed(t.q->bytesUsed() + internal::kMinRoom);  // someone else holds room
  t.Log(3);
  t.q->drain();
  EXPECT_EQ(t.dropped.Get(), 0);
  EXPECT_EQ(t.Written().back(), 3u);
  EXPECT_EQ(t.q->spares(), 1u);
}

TEST(BinaryLogQueue, ConcurrentProducersLoseNothingUncounted) {
  TestQueue t(internal::kMinRoom * 4);  // small: some records are dropped
  std::vector<std::thread> producers;
  for (int p = 0; p < 8; p++) {
    producers.emplace_back([&t, p] {
      for (uint64_t i = 0; i < 200; i++) t.Log(uint64_t(p) << 32 | i);
    });
  }
  std::thread flusher([&t] {
    for (int i = 0; i < 20; i++) t.q->drain();
  });
  for (std::thread& th : producers) th.join();
  flusher.join();
  t.q->drain();
  EXPECT_EQ(static_cast<int64_t>(t.Written().size()) + t.dropped.Get(), 1600);
  EXPECT_LE(t.q->bytesUsed(), internal::kMinRoom * 4);
}

// Many producers with flushes among them: each producer's records reach
// the writer in the order it queued them, and once everything is written
// every byte still charged belongs to a spare.
TEST(BinaryLogQueue, ManyProducersKeepTheirOrderAndTheCharge) {
  TestQueue t;
  constexpr int kProducers = 8;
  constexpr uint64_t kEach = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&t, p] {
      for (uint64_t i = 0; i < kEach; i++) t.Log(uint64_t(p) << 32 | i);
    });
  }
  std::thread flusher([&] {
    while (!stop.load()) t.q->drain();
  });
  for (std::thread& th : producers) th.join();
  stop = true;
  flusher.join();
  t.q->drain();

  std::vector<std::vector<uint64_t>> seen(kProducers);
  for (uint64_t id : t.Written()) seen[id >> 32].push_back(id & 0xffffffff);
  size_t written = 0;
  for (int p = 0; p < kProducers; p++) {
    EXPECT_TRUE(std::adjacent_find(seen[p].begin(), seen[p].end(), std::greater_equal<>()) ==
                seen[p].end())
        << "producer " << p << " out of order or repeated";
    written += seen[p].size();
  }
  EXPECT_EQ(static_cast<int64_t>(written) + t.dropped.Get(), kProducers * int64_t(kEach));
  EXPECT_GT(written, 0u);
  EXPECT_EQ(t.q->bytesUsed(), static_cast<int64_t>(t.q->spares()) *
                                  static_cast<int64_t>(internal::kInitialBuffer + 280));
}

// Holds the writer inside the write of one record, so that the next
// records find no spare coming back; the returned thread ends the hold's
// flush once `slow` is cleared.
std::thread StallWriter(TestQueue& t, uint64_t id) {
  const int before = t.writes.load();
  t.slow = true;
  t.Log(id);
  std::thread flusher([&t] { t.q->drain(); });
  for (int i = 0; i < 5000 && t.writes.load() == before; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(t.writes.load(), before);
  return flusher;
}

// `n` records, each in an entry of its own.
void LogFresh(TestQueue& t, uint64_t first, int n) {
  std::thread flusher = StallWriter(t, first);
  for (int i = 1; i < n; i++) t.Log(first + static_cast<uint64_t>(i));
  t.slow = false;
  flusher.join();
  t.q->drain();
}

constexpr int64_t kFreshCharge = internal::kInitialBuffer + internal::kEntryOverhead;

// A thread keeps some spares to itself; when it ends they are not lost
// to the others.
TEST(BinaryLogQueue, SparesOfAnEndedThreadAreReused) {
  TestQueue t;
  LogFresh(t, 1, 20);
  ASSERT_EQ(t.q->spares(), 20u);
  std::thread([&t] { t.Log(100); }).join();
  t.q->drain();
  EXPECT_EQ(t.q->spares(), 20u);

  // Every one of 20 records, queued while the writer is held, finds a
  // spare: none needs a new entry.
  std::thread flusher = StallWriter(t, 200);
  for (uint64_t i = 201; i < 220; i++) t.Log(i);
  t.slow = false;
  flusher.join();
  t.q->drain();
  EXPECT_EQ(t.q->bytesUsed(), 20 * kFreshCharge);
  EXPECT_EQ(t.q->spares(), 20u);
  EXPECT_EQ(t.dropped.Get(), 0);
}

// Room is made from spares wherever they are, also from those another
// live thread keeps.
TEST(BinaryLogQueue, SparesAnotherThreadKeepsAreDiscardedToMakeRoom) {
  TestQueue t(16 * kFreshCharge + internal::kMinRoom);
  LogFresh(t, 1, 16);
  ASSERT_EQ(t.q->spares(), 16u);
  std::mutex mu;
  std::condition_variable cv;
  bool logged = false, done = false;
  std::thread other([&] {
    t.Log(100);
    std::unique_lock<std::mutex> l(mu);
    logged = true;
    cv.notify_all();
    cv.wait(l, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return logged; });
  }
  t.q->drain();
  ASSERT_EQ(t.q->spares(), 16u);
  t.q->setBytesUsed(t.q->bytesUsed() + internal::kMinRoom);  // someone else holds room
  t.Log(101);
  t.q->drain();
  EXPECT_EQ(t.dropped.Get(), 0);
  EXPECT_EQ(t.Written().back(), 101u);
  EXPECT_EQ(t.q->spares(), 15u);
  {
    std::lock_guard<std::mutex> l(mu);
    done = true;
  }
  cv.notify_all();
  other.join();
}

// Records are built in a scratch record of the building thread; records
// built at once on several threads each carry only their own call.
TEST(BinaryLogRecords, BuiltOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int n = 0; n < 8; n++) {
    threads.emplace_back([n, &bad] {
      CallRef c = NewCall(false, false);
      const std::string pay(static_cast<size_t>(10 + n), static_cast<char>('a' + n));
      c->req->set_method("/S.M" + std::to_string(n));
      for (int i = 0; i < 200; i++) {
        logEntry e;
        platform::Error err;
        internal::buildLogEntry(hookServerRequestReceived, c.get(), Bytes(pay), &e, &err);
        RPC_LogEntry r;
        if (err || prototext::Unmarshal(e.buf, &r) || r.payload() != pay ||
            r.request().method() != c->req->method()) {
          bad++;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(BinaryLogHook, OffQueuesNothingAndFlushReturnsAtOnce) {
  rpc_binarylog->store(false);
  CallRef c = NewCall(true, false);
  const int64_t used = internal::BinaryLogQueue().bytesUsed();
  const size_t spares = internal::BinaryLogQueue().spares();
  runHooks(c.get(), hookClientRequestSent, nullptr);
  EXPECT_FALSE(c->logStarted);
  flushBinaryLog();
  EXPECT_EQ(internal::BinaryLogQueue().bytesUsed(), used);
  EXPECT_EQ(internal::BinaryLogQueue().spares(), spares);
  rpc_binarylog->store(true);
}

TEST(BinaryLogHook, RecordsReadBackFromTheFile) {
  ASSERT_TRUE(rpc_binarylog->load());
  enableInstrumentation() = false;  // only the binary log
  CallRef c = NewCall(true, false);
  // The file outlives a run of the test (--gtest_repeat): each run looks
  // for its own call.
  static uint64_t run = 0;
  const uint64_t id = 0x5151 + (run++ << 16);
  c->id = id;
  c->span->TraceID = 0x7171;
  const std::string req = "request-bytes";
  Payload pay = Bytes(req);
  runHooks(c.get(), hookClientStart, nullptr);
  runHooks(c.get(), hookClientRequestSent, &pay);
  runHooks(c.get(), hookClientResponseReceived, &pay);
  runHooks(c.get(), hookClientEnd, nullptr);
  enableInstrumentation() = true;
  flushBinaryLog();

  const std::string name = internal::BinaryLogFilename();
  ASSERT_NE(name.find(".log.BINARY_INFO."), std::string::npos) << name;
  EXPECT_EQ(platform::DirPath(name), LogDir()->path());
  auto bytes = platform::ReadFile(name);
  ASSERT_TRUE(bytes.ok());
  auto recs = recordio::ReadRecords(*bytes);
  ASSERT_TRUE(recs.ok()) << recs.error().message();
  std::vector<int> types;
  for (const std::string& rec : *recs) {
    BinaryLogEntry e;
    ASSERT_FALSE(prototext::Unmarshal(rec, &e));
    if (e.has_header() || e.parentrpcid() != id) continue;
    EXPECT_EQ(e.embeddedtype(), "rpc_logentry");
    EXPECT_EQ(e.transactionid(), 0x7171u);
    RPC_LogEntry le;
    ASSERT_FALSE(prototext::Unmarshal(e.embeddedmessage(), &le));
    types.push_back(le.type());
    EXPECT_EQ(le.payload(), "request-bytes");
  }
  EXPECT_EQ(types, (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace zb::rpc
