// The call hooks, the status pages and the binary RPC log on real calls
// between this process and the test server process, both sides looked at:
// this one through its own pages and files, the server through the pages it
// serves on loopback and the binary log it writes into a directory of ours.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/zunderby/testinit.h"
#include "file/logging/blog.pb.h"
#include "net/rpc/rpc.pb.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/http.h"
#include "platform/httpserver.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"
#include "records/binarylog/binarylog.h"
#include "records/recordio/reader.h"
#include "rpc/rpc/binarylog.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpc/rpctesting/testservice.h"
#include "rpc/schema/frame.h"
#include "rpctest/testservice.pb.h"
#include "testing/e2e/tool_process.h"
#include "testing/testutil.h"
#include "tracing/trace/testenv.h"
#include "tracing/trace/trace.h"
#include "tracing/tracekey/tracekey.h"

namespace zb::rpc {
namespace testservice = ::zb::rpctesting::testservice;
namespace loopbacktest = ::zb::rpctesting::loopbacktest;
namespace testserverclient = ::zb::rpctesting::testserverclient;
namespace {

zb::testutil::TempDir* LogDir() {
  static auto* d = new zb::testutil::TempDir;
  return d;
}
zb::testutil::TempDir* ServerLogDir() {
  static auto* d = new zb::testutil::TempDir;
  return d;
}

// The monitors stay registered for the process; they note what they saw.
struct seen {
  std::mutex mu;
  std::vector<std::string> events;
};
seen& Seen() {
  static auto* s = new seen;
  return *s;
}
void Note(const std::string& ev, const std::string& service) {
  if (service != "TestService") return;
  std::lock_guard<std::mutex> l(Seen().mu);
  Seen().events.push_back(ev);
}

// This process: the framework started with its files in a temporary
// directory and the binary log on; the server with its pages and its log.
struct world {
  world() {
    binarylog::BlogDirFlag()->store(LogDir()->path());
    (void)flag::Set("log_dir", LogDir()->path());
    (void)flag::Set("syslog_on_start", "false");
    (void)flag::Set("silent_init", "true");
    (void)flag::Set("logtostderr", "true");
    rpc_binarylog->store(true);
    RegisterClientStartMonitor([](const ClientMonitorInfo& i) { Note("start", i.Service); });
    RegisterClientResponseMonitor(
        [](const ClientResponseMonitorInfo&) { Note("response", "TestService"); });
    RegisterClientEndMonitor([](const ClientMonitorInfo& i) {
      EXPECT_EQ(i.Method, "Echo");
      Note("end", i.Service);
    });
    server = std::make_unique<testserverclient::serverProcess>();
    server->Start(e2e::BuildDir() + "/tests/rpc_testserver",
                  {"-http", "-blogdir=" + ServerLogDir()->path()});
    serverPages = server->Port("http");
    cc = testserverclient::NewChannel(server->addr, "");
    client.ClientInit(cc.get(), desc);
    secureCC = testserverclient::NewChannel(server->addr, std::string(loopbacktest::kProtocol));
    secure.ClientInit(secureCC.get(), secureDesc);
    pages = std::make_unique<platform::LoopbackHttpServer>(platform::DefaultServeMux());
    auto p = pages->Start();
    if (p.ok()) ownPages = *p;
  }
  std::unique_ptr<testserverclient::serverProcess> server;
  int serverPages = 0, ownPages = 0;
  std::shared_ptr<ClientConn> cc;
  const ServiceDesc* desc = testserverclient::DescAt(secState::NONE);
  Client client;
  std::shared_ptr<ClientConn> secureCC;
  const ServiceDesc* secureDesc = testserverclient::DescAt(secState::PRIVACY_AND_INTEGRITY);
  Client secure;
  std::unique_ptr<platform::LoopbackHttpServer> pages;
};
world& W() {
  static auto* w = new world;
  return *w;
}

std::string Page(int port, const std::string& target) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5);
  c.set_read_timeout(5);
  c.set_url_encode(false);
  auto res = c.Get(target);
  if (!res) return "no answer: " + httplib::to_string(res.error());
  return res->body;
}

CallRef EchoCall(const platform::ContextPtr& ctx, const std::string& text,
                 rpctest::EchoResponse* reply, platform::Error* err, bool encrypted = false) {
  rpctest::EchoRequest req;
  req.set_text(text);
  ClientCallDesc d;
  d.ServiceDesc = encrypted ? W().secureDesc : W().desc;
  d.MethodName = "/TestService." + std::string(testservice::kEcho);
  d.Request = &req;
  d.Reply = reply;
  auto [call, e] = (encrypted ? W().secure : W().client).InternalCall(ctx, d);
  *err = e;
  return call;
}
platform::Error Echo(const std::string& text, rpctest::EchoResponse* reply) {
  platform::Error err;
  (void)EchoCall(platform::Background(), text, reply, &err);
  return err;
}

struct logged {
  uint64_t callID;
  RPC_LogEntry e;
};
// The RPC log entries of the files named BINARY_INFO in `dir`.
std::vector<logged> Entries(const std::string& dir) {
  std::vector<logged> out;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    if (f.path().filename().string().find(".log.BINARY_INFO.") == std::string::npos) continue;
    auto bytes = platform::ReadFile(f.path().string());
    if (!bytes.ok()) continue;
    auto recs = recordio::ReadRecords(*bytes);
    if (!recs.ok()) continue;
    for (const std::string& rec : *recs) {
      BinaryLogEntry e;
      if (prototext::Unmarshal(rec, &e) || e.has_header()) continue;
      EXPECT_EQ(e.embeddedtype(), "rpc_logentry");
      EXPECT_NE(e.parentrpcid(), 0u);  // the call's id
      RPC_LogEntry le;
      if (!prototext::Unmarshal(e.embeddedmessage(), &le)) out.push_back({e.parentrpcid(), le});
    }
  }
  return out;
}

// 127.0.0.1 as the log stores an IPv4 peer: its four bytes, first byte lowest.
constexpr int64_t kLoopbackIP = 0x0100007f;

class TwoProcesses : public ::testing::Test {
 protected:
  // The flags are set before the framework starts, in the world.
  static void SetUpTestSuite() { W(); }
};

TEST_F(TwoProcesses, UnaryCallShowsOnBothSidesPages) {
  ASSERT_NE(W().serverPages, 0) << W().server->Stderr();
  ASSERT_NE(W().ownPages, 0);
  {
    std::lock_guard<std::mutex> l(Seen().mu);
    Seen().events.clear();
  }
  // A request-trace bucket keeps at most one trace per 150 ms: this call's
  // comes after any earlier call's window.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rpctest::EchoResponse reply;
  ASSERT_FALSE(Echo("pages-call-payload", &reply));
  EXPECT_EQ(reply.text(), "pages-call-payload");

  // Client: "S" under the four fields the manager keeps.
  bool found = false;
  for (const rpcstats::Key& k : rpcstats::DefaultManager()->Keys()) {
    found = found || k == rpcstats::Key{"S", "TestService", "*", "Echo", "*"};
  }
  EXPECT_TRUE(found);
  const int own = W().ownPages, srv = W().serverPages;
  const std::string rpcz = Page(own, "/rpcz");
  EXPECT_NE(rpcz.find("TestService"), std::string::npos) << rpcz;
  EXPECT_NE(Page(own, "/requestz").find("Sent.TestService"), std::string::npos);
  const std::string sent = Page(own, "/requestz?fam=Sent.TestService&b=0&exp=1");
  EXPECT_NE(sent.find("pages-call-payload"), std::string::npos) << sent;
  EXPECT_NE(sent.find("security:none"), std::string::npos) << sent;
  const std::string channels = Page(own, "/rpcz/client");
  EXPECT_NE(channels.find(W().server->addr), std::string::npos) << channels;

  // Server: "R", the received trace with its payloads and the connection.
  const std::string srpcz = Page(srv, "/rpcz");
  EXPECT_NE(srpcz.find("TestService"), std::string::npos) << srpcz;
  EXPECT_NE(Page(srv, "/requestz").find("Recv.TestService"), std::string::npos);
  const std::string recv = Page(srv, "/requestz?fam=Recv.TestService&b=0&exp=1");
  EXPECT_NE(recv.find("pages-call-payload"), std::string::npos) << recv;
  // The test server's connections are its own, not a server's listed ones:
  // the table is there, empty.
  const std::string conns = Page(srv, "/rpcz/server");
  EXPECT_NE(conns.find("RPC server channel summary"), std::string::npos) << conns;

  std::lock_guard<std::mutex> l(Seen().mu);
  EXPECT_EQ(Seen().events, (std::vector<std::string>{"start", "response", "end"}));
}

TEST_F(TwoProcesses, ASampledCallerGetsTheCallsSpanRecords) {
  trace::testenv::TracingOnScope tracing;
  for (trace::Mask mask : {trace::kSampled, trace::kSpeculative, trace::Mask{0}}) {
    SCOPED_TRACE(mask);
    auto span = std::make_shared<trace::Span>();
    span->Start(nullptr, trace::kServer, "Front.Door");
    span->Mask.store(mask);
    rpctest::EchoResponse reply;
    platform::Error err;
    CallRef call =
        EchoCall(platform::WithValue(platform::Background(), &tracekey::TraceContextKey(), span),
                 "span-call-payload", &reply, &err);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(call->span);
    EXPECT_EQ(call->span->Mask.load(), mask);  // the call's span inherits the caller's
    // A client call's context is its caller's, so the records go to the
    // caller's span.
    size_t annotations = 0;
    for (const auto& [ch, list] : span->Annotations()) annotations += list.size();
    if (mask == 0) {
      EXPECT_EQ(annotations, 0u);
    } else {
      EXPECT_GT(annotations, 0u);
    }
  }
}

TEST_F(TwoProcesses, InstrumentationOffRecordsNothingButTheBinaryLog) {
  enableInstrumentation() = false;
  rpctest::EchoResponse reply;
  platform::Error err;
  CallRef call = EchoCall(platform::Background(), "quiet-call-payload", &reply, &err);
  const std::string rpcz = Page(W().ownPages, "/rpcz");
  enableInstrumentation() = true;
  EXPECT_NE(rpcz.find("RPC instrumentation is disabled."), std::string::npos) << rpcz;
  ASSERT_FALSE(err) << err.message();
  {
    std::lock_guard<std::mutex> l(call->mu);
    EXPECT_EQ(call->statKey.StatType, "");  // not counted
    EXPECT_FALSE(call->trace);              // no request trace, no span record
    EXPECT_FALSE(call->traceStarted);
  }
  // The binary log is not instrumentation: it logged the call.
  flushBinaryLog();
  int logged = 0;
  for (const auto& [id, e] : Entries(LogDir()->path())) {
    logged += e.type() == RPC_LogEntry::CLIENT_REQUEST &&
              e.payload().find("quiet-call-payload") != std::string::npos;
  }
  EXPECT_EQ(logged, 1);
}

TEST_F(TwoProcesses, BinaryLogOfARealCallOnBothSides) {
  // 997 bytes of text make a 1,000-byte request.
  const std::string text(997, 'q');
  rpctest::EchoResponse reply;
  platform::Error err;
  CallRef call = EchoCall(platform::Background(), text, &reply, &err);
  ASSERT_FALSE(err) << err.message();
  flushBinaryLog();
  const int port = std::atoi(W().server->addr.substr(W().server->addr.rfind(':') + 1).c_str());

  int requests = 0, responses = 0;
  for (const auto& [id, e] : Entries(LogDir()->path())) {
    if (id != call->id) continue;
    if (e.type() == RPC_LogEntry::CLIENT_REQUEST) {
      requests++;
      // Requests carry the peer; responses do not repeat it.
      EXPECT_EQ(e.peer_ip46().size(), 4u);
      EXPECT_EQ(e.peer_ip(), kLoopbackIP);
      EXPECT_EQ(e.peer_port(), port);
      EXPECT_EQ(e.bytes(), 1000);
      EXPECT_EQ(e.payload().size(), 256u);
      EXPECT_EQ(e.request().method(), "/TestService.Echo");
    } else if (e.type() == RPC_LogEntry::CLIENT_RESPONSE) {
      responses++;
      EXPECT_EQ(e.payload().size(), 256u);
    }
  }
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(responses, 1);

  // The server flushes its log every 50 ms.
  int serverRequests = 0, serverResponses = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (serverResponses == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    serverRequests = serverResponses = 0;
    for (const auto& [id, e] : Entries(ServerLogDir()->path())) {
      if (id != call->id) continue;  // the server's call has the client's id
      if (e.type() == RPC_LogEntry::SERVER_REQUEST) {
        serverRequests++;
        EXPECT_EQ(e.peer_ip(), kLoopbackIP);
        EXPECT_EQ(e.peer_ip46().size(), 4u);
        EXPECT_NE(e.peer_port(), 0);
        EXPECT_EQ(e.payload().size(), 256u);
      }
      serverResponses += e.type() == RPC_LogEntry::SERVER_RESPONSE;
    }
  }
  EXPECT_EQ(serverRequests, 1);
  EXPECT_EQ(serverResponses, 1);
}

TEST_F(TwoProcesses, EncryptedCallLogsNothingMeantForTheCiphertext) {
  const std::string text(997, 'e');
  rpctest::EchoResponse reply;
  platform::Error err;
  CallRef call = EchoCall(platform::Background(), text, &reply, &err, /*encrypted=*/true);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(call->encrypted);
  ASSERT_FALSE(call->privacyBoosted);
  flushBinaryLog();
  int requests = 0;
  for (const auto& [id, e] : Entries(LogDir()->path())) {
    if (id != call->id || e.type() != RPC_LogEntry::CLIENT_REQUEST) continue;
    requests++;
    EXPECT_EQ(e.bytes(), 1000);
    EXPECT_TRUE(e.payload().empty());
    EXPECT_FALSE(e.request().has_encrypted_extensions());
    // Only what travels in the clear: the clear copy changes nothing.
    EXPECT_EQ(e.request().method(), "/TestService.Echo");
    EXPECT_EQ(e.request().SerializeAsString(),
              rpcschema::ClearCopy(e.request()).SerializeAsString());
  }
  EXPECT_EQ(requests, 1);
  // The call's trace names the security protocol of its session.
  std::lock_guard<std::mutex> l(call->mu);
  EXPECT_EQ(call->traceAuth.Security, "loopback_test");
}

}  // namespace
}  // namespace zb::rpc
