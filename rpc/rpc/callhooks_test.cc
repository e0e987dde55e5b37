// The built-in call hooks, fed with call records built here and events
// raised through the hook runner, and the /rpcz pages they fill.
#include "rpc/rpc/callhooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "net/rpc/rpc.pb.h"
#include "observe/help/help.h"
#include "observe/requestz/page.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/context.h"
#include "platform/http.h"
#include "rpc/rpc/binarylog.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/server.h"
#include "rpc/rpc/types.h"
#include "tracing/trace/trace.h"
#include "tracing/tracekey/tracekey.h"

namespace zb::rpc {
namespace {

using namespace std::chrono_literals;

// A channel that never dials: the hooks read only its protocol.
ClientConn* FakeChannel() {
  // One instance serves every client call built here and is never deleted, so a call record may
  // keep the raw pointer for the whole process.
  static auto* cc = new ClientConn;
  return cc;
}
// A made-up non-null address with no object behind it: a hook that read through it would crash.
// The deadline test, which gives server calls a sampled span, clears conn first for that reason.
rpc::conn* FakeConn() { return reinterpret_cast<rpc::conn*>(0x20); }

// The code is set in the RPC status space, so the hooks see it as an RPC error rather than one of
// another space.
status::StatusPtr RPCSt(int64_t code, std::string msg = "") {
  return std::make_shared<status::Status>(rpcstatus::RPCSpace(), code, std::move(msg));
}

// The text goes into a string field of RPC_Response, the type TestMethod declares for its
// messages. A page that decodes the payload therefore shows the text, and a test can search for
// it.
std::string Serialized(std::string_view detail) {
  RPC_Response m;
  m.set_error_detail(std::string(detail));
  return m.SerializeAsString();
}

// The payload only views the bytes, so the string must outlive each event that gets it. Callers
// keep it in a named local; passing a temporary would leave the view dangling.
Payload PayloadOf(const std::string& bytes) {
  // The last size is 30 more than the others, so a reader can tell which one a hook used: a
  // 20-byte string gives 20, 20 and 50.
  return Payload{std::string_view(bytes), static_cast<int64_t>(bytes.size()),
                 static_cast<int64_t>(bytes.size()), static_cast<int64_t>(bytes.size()) + 30};
}

// A method whose messages the request trace can show decoded.
const MethodDesc& TestMethod() {
  // Built on first use and never freed, since call records store its address.
  static MethodDesc* md = [] {
    auto* m = new MethodDesc;
    m->MethodName = "Get";
    m->ArgumentType = &RPC_Response::default_instance();
    m->ResultType = &RPC_Response::default_instance();
    m->StreamType = &RPC_Response::default_instance();
    return m;
  }();
  return *md;
}

// A call as the call paths leave it before they raise their first event.
CallRef NewCall(bool client, const std::string& service, std::shared_ptr<trace::Span> span = {}) {
  // Both sides get the same service, method, header, id and address; only the channel or
  // connection and the way the context is set differ. Tests change single fields afterwards,
  // before they raise the event that reads them.
  auto c = std::make_shared<Call>();
  if (client) {
    c->client = FakeChannel();
    c->parentCtx = platform::Background();
    if (span) {
      // The span is put where a caller's span is looked up, besides being set on the call itself
      // below.
      c->parentCtx = platform::WithValue(c->parentCtx, &tracekey::TraceContextKey(), span);
    }
  } else {
    c->ClientInit(nullptr, platform::Background());
    c->conn = FakeConn();
  }
  if (span) c->span = span;
  c->service = service;
  c->monitoringName = service;
  c->methodName = "Get";
  c->md = &TestMethod();
  c->req = std::make_shared<::RPC_Request>();
  c->req->set_method("/" + service + ".Get");
  c->Start = std::chrono::system_clock::now();
  c->id = 42;
  c->remoteAddr = rpctypes::NetAddr{"tcp", ipaddress::IPv4(127, 0, 0, 1), "", 4000};
  return c;
}

// Calls the handler directly with a recording writer, so no port is opened. Only the body is
// returned; the status code is dropped.
std::string Get(const platform::HttpHandler& h, const std::string& target) {
  platform::RecordingResponseWriter w;
  h(w, platform::NewHttpRequest("GET", target));
  return w.body();
}

// Stops at the first match. On a miss it adds a failure of its own listing the keys that are
// there, so the caller's EXPECT_TRUE fails as a second message.
bool HasKey(const rpcstats::Key& want) {
  std::string all;
  for (const rpcstats::Key& k : rpcstats::DefaultManager()->Keys()) {
    if (k == want) return true;
    all += k.String() + " ";
  }
  ADD_FAILURE() << all;
  return false;
}

// Keeps the binary log out of these tests: its own test covers it.
class CallHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The exchange turns the log off and hands back its former setting in one step, for TearDown
    // to restore.
    binlog_ = rpc_binarylog->exchange(false);
    ASSERT_TRUE(enableInstrumentation().load());
  }
  void TearDown() override {
    rpc_binarylog->store(binlog_);
    // Instrumentation is a process-wide switch. Setting it here covers a test that leaves early
    // while it is off, which would otherwise fail the assertion in the next SetUp.
    enableInstrumentation() = true;
  }
  bool binlog_ = false;
};

TEST_F(CallHooks, StartUpFillsTheListsInOrder) {
  EXPECT_EQ(callHookCount(), 6u);
  // The request-trace limit is larger than the binary log's default.
  EXPECT_EQ(maxPayloadSize(&TestMethod(), nullptr, RPC_LogEntry::CLIENT_REQUEST),
            std::make_pair(int64_t{1024}, true));
  // The flag works by entry type. With client_request set, that type changes from (1024, true) to
  // (0, false), meaning no limit applies, while SERVER_RESPONSE stays at (1024, true).
  rpc_log_full_messages->Set("client_request");
  EXPECT_EQ(maxPayloadSize(&TestMethod(), nullptr, RPC_LogEntry::CLIENT_REQUEST),
            std::make_pair(int64_t{0}, false));
  EXPECT_EQ(maxPayloadSize(&TestMethod(), nullptr, RPC_LogEntry::SERVER_RESPONSE),
            std::make_pair(int64_t{1024}, true));
  rpc_log_full_messages->Set("");

  std::vector<std::string> rpcz;
  for (const help::Entry& e : help::Entries()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It drops the help entries of other pages, and the comparison below then also checks the
    // order of the rest.
    if (e.URL.rfind("/rpcz", 0) == 0) rpcz.push_back(e.URL + " " + e.Doc);
  }
  EXPECT_EQ(rpcz, (std::vector<std::string>{
                      "/rpcz prints statistics about this server's Plinket RPCs.",
                      "/rpcz/client lists active client RPC connections",
                      "/rpcz/server lists active server RPC connections",
                  }));
}

TEST_F(CallHooks, UnaryClientCallIsCountedAndTraced) {
  CallRef c = NewCall(true, "HooksClientService");
  const std::string req = Serialized("the-request-payload");
  const std::string resp = Serialized("the-response-payload");
  Payload reqPay = PayloadOf(req), respPay = PayloadOf(resp);
  // The two lengths differ from each other and are set apart from the payloads, so the checks
  // below show that the statistics take them from the call record and do not swap them.
  c->RequestLen = 11;
  c->RespLen = 22;
  runHooks(c.get(), hookClientStart, nullptr);
  EXPECT_TRUE(c->traceStarted);
  runHooks(c.get(), hookClientRequestSent, &reqPay);
  runHooks(c.get(), hookClientResponseReceived, &respPay);
  // Elapsed must be set before the end event, because that is when the hook copies it into the
  // statistics.
  c->elapsed = 3ms;
  runHooks(c.get(), hookClientEnd, nullptr);

  EXPECT_EQ(c->statKey, (rpcstats::Key{"S", "HooksClientService", "127.0.0.1:4000", "Get", ""}));
  EXPECT_EQ(c->stat.Elapsed, 3ms);
  EXPECT_EQ(c->stat.ServerElapsed, 3ms);  // the client's own time, not the server's
  EXPECT_EQ(c->stat.RequestBytes, 11);
  EXPECT_EQ(c->stat.ResponseBytes, 22);
  // The manager keeps type, service and method; peer and role are summed away.
  EXPECT_TRUE(HasKey({"S", "HooksClientService", "*", "Get", "*"}));
  const std::string page = Get(ServeRPCz, "/rpcz");
  EXPECT_NE(page.find("HooksClientService"), std::string::npos);

  // The plain page lists families, and the fam parameter picks one. Client calls are filed under
  // Sent plus the service name, server calls under Recv.
  const std::string families = Get(requestz::Handler, "/requestz");
  EXPECT_NE(families.find("Sent.HooksClientService"), std::string::npos) << families;
  const std::string traces =
      Get(requestz::Handler, "/requestz?fam=Sent.HooksClientService&b=0&exp=1");
  EXPECT_NE(traces.find("the-request-payload"), std::string::npos) << traces;
  EXPECT_NE(traces.find("the-response-payload"), std::string::npos) << traces;
}

TEST_F(CallHooks, ServerCallFailingWithAStatusRecordsNoResponse) {
  CallRef c = NewCall(false, "HooksServerService");
  const std::string req = Serialized("server-request-payload");
  const std::string resp = Serialized("server-response-payload");
  Payload reqPay = PayloadOf(req), respPay = PayloadOf(resp);
  runHooks(c.get(), hookServerRequestReceived, &reqPay);
  // The status has to be on the call before the end event. The response payload is still passed
  // with that event, so its absence from the trace below comes from the status alone.
  c->status = RPCSt(rpcstatus::kServerError, "handler failed");
  runHooks(c.get(), hookServerEnd, &respPay);

  EXPECT_EQ(c->statKey.StatType, "R");
  // The statistics hold the legacy number of the error, not the code the status carries.
  EXPECT_EQ(c->stat.Status, rpcstatus::kLegacyServerError);
  EXPECT_TRUE(HasKey({"R", "HooksServerService", "*", "Get", "*"}));
  const std::string traces =
      Get(requestz::Handler, "/requestz?fam=Recv.HooksServerService&b=0&exp=1");
  EXPECT_NE(traces.find("server-request-payload"), std::string::npos) << traces;
  EXPECT_EQ(traces.find("server-response-payload"), std::string::npos) << traces;
  EXPECT_NE(traces.find("handler failed"), std::string::npos) << traces;
}

TEST_F(CallHooks, ACallWithoutAddressIsCountedUnderItsPeersHost) {
  CallRef c = NewCall(true, "HooksNoAddrService");
  c->remoteAddr.reset();
  c->remotePeer.UnauthenticatedHost = "backend-7";
  runHooks(c.get(), hookClientEnd, nullptr);
  EXPECT_EQ(c->statKey.PeerAddress, "backend-7");

  // Without a request header or a service name nothing is counted.
  CallRef bare = NewCall(true, "");
  // NewCall copies the empty service into monitoringName as well but still sets a request header,
  // so this covers the missing name and not the missing header.
  runHooks(bare.get(), hookClientEnd, nullptr);
  EXPECT_EQ(bare->statKey.StatType, "");
}

TEST_F(CallHooks, InstrumentationOffRecordsNothing) {
  enableInstrumentation() = false;
  // Monitors stay registered for the rest of the process.
  static std::atomic<int> monitored{0};
  // Reset for a repeated run in the same process. Client end events of later tests also raise the
  // counter, so it means something only between this line and the check.
  monitored = 0;
  RegisterClientEndMonitor([](const ClientMonitorInfo&) { monitored++; });
  auto span = std::make_shared<trace::Span>();
  // A sampled span is one the span hook would write to, which makes the empty trace below evidence
  // that the switch stopped it.
  span->Mask = trace::kSampled;
  CallRef c = NewCall(true, "HooksDisabledService", span);
  runHooks(c.get(), hookClientStart, nullptr);
  runHooks(c.get(), hookClientEnd, nullptr);
  EXPECT_EQ(monitored, 0);
  EXPECT_FALSE(c->trace);  // neither span nor request trace touched it
  EXPECT_FALSE(c->traceStarted);
  EXPECT_EQ(c->statKey.StatType, "");
  EXPECT_EQ(Get(requestz::Handler, "/requestz").find("HooksDisabledService"), std::string::npos);
  for (const char* path : {"/rpcz", "/rpcz/client", "/rpcz/server"}) {
    // "/rpcz" has five characters, so path[5] is its terminating zero and selects ServeRPCz. In
    // the two longer paths it is the second slash, which selects ServeServices.
    const std::string page = Get(path[5] ? ServeServices : ServeRPCz, path);
    EXPECT_NE(page.find("RPC instrumentation is disabled."), std::string::npos) << path;
  }
  enableInstrumentation() = true;
  EXPECT_EQ(Get(ServeRPCz, "/rpcz").find("RPC instrumentation is disabled."), std::string::npos);
}

TEST_F(CallHooks, SpanAndRequestTraceWriteOneLifetime) {
  // Bit 15 alone counts as sampled.
  auto span = std::make_shared<trace::Span>();
  span->Mask = trace::kSpeculative;
  CallRef c = NewCall(true, "HooksDeadlineService", span);
  // A fraction tells the two writers of traceLifetime apart: 2.7 becomes 2700 ms from the request
  // trace at the start event, then 2 s when the span hook overwrites it at the sent event.
  c->req->set_deadline(2.7);
  runHooks(c.get(), hookClientStart, nullptr);
  ASSERT_TRUE(c->trace);
  EXPECT_EQ(c->traceLifetime.Deadline, 2700ms);  // the request trace: nanoseconds
  const std::string req = Serialized("x");
  Payload pay = PayloadOf(req);
  runHooks(c.get(), hookClientRequestSent, &pay);
  EXPECT_EQ(c->traceLifetime.Deadline, 2s);  // the span: whole seconds
  EXPECT_EQ(c->traceAuth.Security, "none");
  EXPECT_EQ(c->traceNetwork.Protocol, "tcp");  // the channel's

  // A span with neither bit is left alone by the span hook.
  auto unsampled = std::make_shared<trace::Span>();
  unsampled->Mask = trace::kSpeculativeAux;
  CallRef u = NewCall(true, "HooksDeadlineService", unsampled);
  u->req->set_deadline(2.7);
  // No start event was raised for this call, so the request trace has not written a deadline. The
  // zero below therefore shows that the span hook passed the call by.
  runHooks(u.get(), hookClientRequestSent, &pay);
  EXPECT_EQ(u->traceLifetime.Deadline, 0ns);
}

// A peer's deadline is a double of seconds: one beyond the nanosecond range
// saturates, on both sides of a call, as a start time does.
TEST_F(CallHooks, DeadlinesBeyondTheNanosecondRangeSaturate) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The limits lie near 9.22e9 seconds either way. A deadline of 1e10 seconds would be 1e19
  // nanoseconds, more than 64 signed bits hold, so it must clamp and not wrap. The span's expected
  // value is the same limit cut to whole seconds.
  const platform::Duration top = platform::Duration::max(), bottom = platform::Duration::min();
  const struct {
    double deadline;
    platform::Duration trace;  // the request trace's
    platform::Duration span;   // the span's whole seconds
  } cases[] = {
      {2.7, 2700ms, 2s},
      {1e10, top, std::chrono::duration_cast<std::chrono::seconds>(top)},
      {kInf, top, std::chrono::duration_cast<std::chrono::seconds>(top)},
      {-1e300, bottom, std::chrono::duration_cast<std::chrono::seconds>(bottom)},
      {std::nan(""), 0ns, 0s},
  };
  const std::string req = Serialized("x");
  Payload pay = PayloadOf(req);
  for (const auto& tc : cases) {
    for (bool client : {true, false}) {
      SCOPED_TRACE(testing::Message() << tc.deadline << (client ? " client" : " server"));
      auto span = std::make_shared<trace::Span>();
      span->Mask = trace::kSampled;
      CallRef c = NewCall(client, "HooksHugeDeadlineService", span);
      c->conn = nullptr;  // the span hook would ask a real one for its address
      c->req->set_deadline(tc.deadline);
      // These are the first events on each side that read the deadline. The client's start has no
      // message yet, while the server's comes with the request payload.
      runHooks(c.get(), client ? hookClientStart : hookServerRequestReceived,
               client ? nullptr : &pay);
      // On the server the span hook runs first, then the request trace's.
      EXPECT_EQ(c->traceLifetime.Deadline, tc.trace);
      // Only the client has a later event at which the span's value is the last one written. On
      // the server both hooks run in one event and the request trace overwrites the span's
      // seconds.
      if (client) {
        runHooks(c.get(), hookClientRequestSent, &pay);
        EXPECT_EQ(c->traceLifetime.Deadline, tc.span);
      }
    }
  }
}

TEST_F(CallHooks, ServicesTableFromTheLastPathElement) {
  const std::string server = Get(ServeServices, "/rpcz/server");
  const std::string client = Get(ServeServices, "/rpcz/client");
  EXPECT_NE(server, client);
  // Whole pages are compared, which works only while the table shows nothing that changes between
  // two requests.
  EXPECT_EQ(Get(ServeServices, "/rpcz/server/"), server);  // a trailing slash is ignored
  // Anything else lists the client channels.
  EXPECT_NE(Get(ServeServices, "/x/other").find("client channels:"), std::string::npos);
  EXPECT_NE(client.find("client channels:"), std::string::npos);
  EXPECT_EQ(server.find("client channels:"), std::string::npos);
}

TEST_F(CallHooks, MonitorsSeeTheirEventsWithTheirRecords) {
  struct Seen {
    std::string what;
    std::string service;
    bool hasStatus = false;
    MonitoringData sent, received;
  };
  // The monitors outlive the test, so what they write to must too: the list is static and never
  // freed.
  static std::vector<Seen>* seen = new std::vector<Seen>;
  static bool registered = false;
  // A second run in the same process must not register the monitors again, or each event would be
  // noted twice and the count of five would fail.
  if (!registered) {
    registered = true;
    RegisterClientStartMonitor([](const ClientMonitorInfo& i) {
      seen->push_back({"client-start", i.Service, bool(i.Status), {}, {}});
    });
    RegisterClientResponseMonitor([](const ClientResponseMonitorInfo& i) {
      seen->push_back(
          {"client-response", "", false, i.PrivacyContextSent, i.PrivacyContextReceived});
    });
    RegisterClientEndMonitor([](const ClientMonitorInfo& i) {
      seen->push_back({"client-end", i.Service, bool(i.Status), {}, {}});
    });
    RegisterServerStartMonitor([](const platform::ContextPtr& ctx, const ServerMonitorInfo& i) {
      EXPECT_NE(ctx, nullptr);
      seen->push_back({"server-start", i.Service, bool(i.Status), i.PrivacyContextSent,
                       i.PrivacyContextReceived});
    });
    RegisterServerEndMonitor([](const platform::ContextPtr& ctx, const ServerMonitorInfo& i) {
      EXPECT_NE(ctx, nullptr);
      seen->push_back({"server-end", i.Service, bool(i.Status), i.PrivacyContextSent,
                       i.PrivacyContextReceived});
    });
  }
  // Once registered, the monitors also note calls of other tests, so the list is emptied just
  // before the events that count.
  seen->clear();
  CallRef c = NewCall(true, "HooksMonitoredClient");
  // Asking for the mutable submessage is enough to mark it present. The request gets ddt and the
  // response prequest, so a mix-up of sent and received would show.
  c->req->mutable_privacy_context()->mutable_ddt();
  c->resp.mutable_privacy_context()->mutable_prequest();
  const std::string bytes = Serialized("m");
  Payload pay = PayloadOf(bytes);
  // Of these four events only the start and the received response reach a monitor; the sent
  // request and the single message leave no record.
  for (hookEvent ev :
       {hookClientStart, hookClientRequestSent, hookMessageReceived, hookClientResponseReceived}) {
    runHooks(c.get(), ev, &pay);
  }
  c->status = RPCSt(rpcstatus::kUnreachable);
  runHooks(c.get(), hookClientEnd, nullptr);

  CallRef s = NewCall(false, "HooksMonitoredServer");
  // On the server the directions turn round: the request header is what was received and the
  // response header what was sent.
  s->req->mutable_privacy_context()->mutable_prequest();
  s->resp.mutable_privacy_context()->mutable_ddt();
  for (hookEvent ev : {hookServerRequestReceived, hookServerMessageSent, hookServerEnd}) {
    runHooks(s.get(), ev, &pay);
  }

  // Three client records and two server ones. This is an assertion because the lines below index
  // the list.
  ASSERT_EQ(seen->size(), 5u);
  EXPECT_EQ((*seen)[0].what, "client-start");
  EXPECT_EQ((*seen)[0].service, "HooksMonitoredClient");
  EXPECT_EQ((*seen)[1].what, "client-response");
  EXPECT_TRUE((*seen)[1].sent.has_ddt);  // from the request header
  EXPECT_FALSE((*seen)[1].sent.has_prc);
  EXPECT_TRUE((*seen)[1].received.has_prc);  // from the response header
  EXPECT_FALSE((*seen)[1].received.has_ddt);
  EXPECT_EQ((*seen)[2].what, "client-end");
  EXPECT_TRUE((*seen)[2].hasStatus);
  EXPECT_EQ((*seen)[3].what, "server-start");
  EXPECT_FALSE((*seen)[3].received.has_prc);  // privacy data only at the end
  EXPECT_EQ((*seen)[4].what, "server-end");
  EXPECT_TRUE((*seen)[4].received.has_prc);
  EXPECT_TRUE((*seen)[4].sent.has_ddt);
  EXPECT_FALSE((*seen)[4].hasStatus);
}

TEST_F(CallHooks, VeltrumRecordsFinishedCallsOnceInstalled) {
  CallRef c = NewCall(true, "HooksVeltrumService");
  // This end event comes before the hooks are installed, so it must neither crash nor count among
  // the records below.
  runHooks(c.get(), hookClientEnd, nullptr);  // unset: nothing to call

  std::vector<veltrumCallRecord> records;
  std::vector<uint64_t> started;
  // Both callbacks hold references to locals of this test, so they have to be removed before it
  // returns.
  RegisterVeltrumHooks(
      [&](const platform::ContextPtr&, veltrumCallRecord r) { records.push_back(std::move(r)); },
      [&](const veltrum::HandleRef&, uint64_t id) { started.push_back(id); });
  c->signed_ = true;
  runHooks(c.get(), hookClientEnd, nullptr);
  CallRef s = NewCall(false, "HooksVeltrumService");
  // An id other than NewCall's 42 shows that the start callback gets the id of this very call.
  s->id = 7;
  s->signed_ = s->encrypted = true;
  runHooks(s.get(), hookServerRequestReceived, nullptr);
  runHooks(s.get(), hookServerEnd, nullptr);
  CallRef plain = NewCall(false, "HooksVeltrumService");
  // The call ends without a received event, so it adds a record but no id to the started list.
  runHooks(plain.get(), hookServerEnd, nullptr);
  enableInstrumentation() = false;
  // The same end event with instrumentation off adds nothing. The three records are thus the
  // signed client call, the encrypted server call and the plain one.
  runHooks(plain.get(), hookServerEnd, nullptr);
  // Uninstalled ahead of the assertion below, which leaves the test on failure and would otherwise
  // let later calls run callbacks into dead locals.
  RegisterVeltrumHooks(nullptr, nullptr);

  ASSERT_EQ(records.size(), 3u);
  EXPECT_FALSE(records[0].server);
  // The name follows the call's two flags: signed alone gives SSL_INTEGRITY, signed and encrypted
  // SSL_PRIVACY_AND_INTEGRITY, and neither SSL_NONE.
  EXPECT_EQ(records[0].security, "SSL_INTEGRITY");
  EXPECT_EQ(records[0].service, "HooksVeltrumService");
  EXPECT_EQ(records[0].method, "Get");
  EXPECT_TRUE(records[1].server);
  EXPECT_EQ(records[1].security, "SSL_PRIVACY_AND_INTEGRITY");
  EXPECT_EQ(records[2].security, "SSL_NONE");
  EXPECT_EQ(started, std::vector<uint64_t>{7});
}

}  // namespace
}  // namespace zb::rpc
