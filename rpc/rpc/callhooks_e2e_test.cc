// The call hooks, the status pages and the binary RPC log on real calls
// between this process and the test server process, both sides looked at:
// this one through its own pages and files, the server through the pages it
// serves on loopback and the binary log it writes into a directory of ours.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/rpcstatus/rpcstatus.h"
#include "file/logging/blog.pb.h"
#include "net/rpc/rpc.pb.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/fmt.h"
#include "platform/http.h"
#include "platform/httpserver.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"
#include "records/binarylog/binarylog.h"
#include "records/recordio/reader.h"
#include "rpc/rpc/binarylog.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpc/rpctesting/testservice.h"
#include "rpc/schema/frame.h"
#include "rpctest/testservice.pb.h"
#include "testing/e2e/browser.h"
#include "testing/e2e/tool_process.h"
#include "testing/logcapture.h"
#include "testing/testutil.h"
#include "tracing/trace/testenv.h"
#include "tracing/trace/trace.h"
#include "tracing/tracekey/tracekey.h"

namespace zb::rpc {
namespace testservice = ::zb::rpctesting::testservice;
namespace loopbacktest = ::zb::rpctesting::loopbacktest;
namespace twoprocess = ::zb::rpctesting::twoprocess;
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
    // As root the browser, the server and this process's calls share a
    // network namespace with only loopback up.
    e2e::EnterPrivateNetwork();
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
      EXPECT_TRUE(i.Method == "Echo" || i.Method == "Wait") << i.Method;
      Note("end", i.Service);
    });
    server = std::make_unique<twoprocess::serverProcess>(
        std::vector<std::string>{"-http", "-blogdir=" + ServerLogDir()->path()});
    serverPages = server->Port("http");
    cc = twoprocess::NewChannel(server->addr, "");
    client.ClientInit(cc.get(), desc);
    secureCC = twoprocess::NewChannel(server->addr, std::string(loopbacktest::kProtocol));
    secure.ClientInit(secureCC.get(), secureDesc);
    pages = std::make_unique<platform::LoopbackHttpServer>(platform::DefaultServeMux());
    auto p = pages->Start();
    if (p.ok()) ownPages = *p;
  }
  std::unique_ptr<twoprocess::serverProcess> server;
  int serverPages = 0, ownPages = 0;
  std::shared_ptr<ClientConn> cc;
  const ServiceDesc* desc = twoprocess::DescAt(secState::NONE);
  Client client;
  std::shared_ptr<ClientConn> secureCC;
  const ServiceDesc* secureDesc = twoprocess::DescAt(secState::PRIVACY_AND_INTEGRITY);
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

size_t Annotations(const trace::Span& s) {
  size_t n = 0;
  for (const auto& [ch, list] : s.Annotations()) n += list.size();
  return n;
}

// Every root span sampled while it lives, through the /tracez override.
struct sampleEverything {
  sampleEverything() { Override("override=start&duration=120s&samplingperiod=1"); }
  ~sampleEverything() { Override("override=reset"); }
  static void Override(const std::string& query) {
    platform::RecordingResponseWriter w;
    trace::ZHandler(w, platform::NewHttpRequest("GET", "/tracez?" + query));
  }
};

TEST_F(TwoProcesses, ASampledCallGetsItsSpanRecordsWhateverItsCallerHolds) {
  trace::testenv::TracingOnScope tracing;
  zb::testutil::LogCapture logs;
  const struct {
    const char* name;
    bool callerSpan;
    trace::Mask mask;  // of the caller's span
    bool sampled;      // the call's span
  } cases[] = {
      {"sampled caller", true, trace::kSampled, true},
      {"speculative caller", true, trace::kSpeculative, true},
      {"unsampled caller", true, trace::Mask{0}, false},
      // The call's own span is a sampled root.
      {"caller without a span", false, trace::Mask{0}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<sampleEverything> everything;
    if (!tc.callerSpan) everything.emplace();
    auto span = std::make_shared<trace::Span>();
    span->Start(nullptr, trace::kServer, "Front.Door");
    span->Mask.store(tc.mask);
    platform::ContextPtr ctx = platform::Background();
    if (tc.callerSpan) ctx = platform::WithValue(ctx, &tracekey::TraceContextKey(), span);
    rpctest::EchoResponse reply;
    platform::Error err;
    CallRef call = EchoCall(ctx, "span-call-payload", &reply, &err);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(call->span);
    EXPECT_EQ(call->span->TracingEnabled(), tc.sampled);
    // The records are the call's, on the call's own span; the caller's
    // span keeps its own.
    if (tc.sampled) {
      EXPECT_GT(Annotations(*call->span), 0u);
    } else {
      EXPECT_EQ(Annotations(*call->span), 0u);
    }
    EXPECT_EQ(Annotations(*span), 0u);
  }
  EXPECT_EQ(logs.Matching("BUG:"), std::vector<std::string>{});
  // The server's half of a sampled call found its span too.
  EXPECT_EQ(W().server->Stderr().find("BUG:"), std::string::npos) << W().server->Stderr();
}

// One cell of the statistics table on a page dumped by the browser: the
// `column`th number cell of the method row `method` under `group`.
std::string RpczCell(const std::string& dom, const std::string& group, const std::string& method,
                     int column) {
  size_t at = dom.find("<h2>" + group + "</h2>");
  if (at == std::string::npos) return "no group " + group;
  at = dom.find("&nbsp;" + method + "</td>", at);
  if (at == std::string::npos) return "no row " + method;
  for (int i = 0; i <= column; ++i) {
    at = dom.find("<td align=\"right\">", at);
    if (at == std::string::npos) return "no cell";
    at += std::string_view("<td align=\"right\">").size();
  }
  return dom.substr(at, dom.find("</td>", at) - at);
}

TEST_F(TwoProcesses, ServerPagesInABrowserShowFamiliesAndWholeLatencies) {
  const std::string chromium = e2e::FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH and ZB_CHROMIUM not set";
  ASSERT_NE(W().serverPages, 0) << W().server->Stderr();
  rpctest::EchoResponse reply;
  ASSERT_FALSE(Echo("family-call", &reply));
  // A call that waits until its deadline cancels it on the server.
  {
    rpctest::EchoRequest req;
    rpctest::WaitResponse waited;
    ClientCallDesc d;
    d.ServiceDesc = W().desc;
    d.MethodName = "/TestService." + std::string(testservice::kWait);
    d.Request = &req;
    d.Reply = &waited;
    auto [ctx, cancel] =
        platform::WithTimeout(platform::Background(), std::chrono::milliseconds(800));
    auto [call, err] = W().client.InternalCall(ctx, d);
    cancel();
    EXPECT_TRUE(err);
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(W().serverPages);
  // The server's end of the cancelled call is recorded once its handler
  // has seen the cancel.
  std::string dom;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    e2e::BrowserPage page = e2e::LoadInBrowser(chromium, base + "/rpcz");
    ASSERT_EQ(page.error, "");
    dom = std::move(page.dom);
  } while (RpczCell(dom, "Received", "Wait", 2).find_first_of("0123456789") == std::string::npos &&
           std::chrono::steady_clock::now() < end);
  // The request-trace family table heads the page.
  EXPECT_NE(dom.find("Recv.TestService"), std::string::npos) << dom;
  EXPECT_NE(dom.find("/requestz?fam=Recv.TestService"), std::string::npos) << dom;
  // Received calls count their whole time: the wait lasted about 800 ms.
  const std::string max = RpczCell(dom, "Received", "Wait", 8);
  EXPECT_GE(std::atoi(max.c_str()), 500) << max << "\n" << dom;
  // It ended cancelled: an RPC error, not a success.
  EXPECT_EQ(RpczCell(dom, "Received", "Wait", 20), "1") << dom;
}

TEST_F(TwoProcesses, ServerPagesRefuseWhatABrowserMightSendFromElsewhere) {
  const int port = W().serverPages;
  ASSERT_NE(port, 0) << W().server->Stderr();
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const auto get = [port](const std::string& target, httplib::Headers headers) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    auto res = c.Get(target, headers);
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };
  const struct {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"own address", {}, 200},
      {"localhost", {{"Host", "localhost:" + std::to_string(port)}}, 200},
      {"a name that resolves here", {{"Host", "pages.example:" + std::to_string(port)}}, 403},
      {"another port", {{"Host", "127.0.0.1:1"}}, 403},
      {"a page of another site", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"another origin", {{"Origin", "http://pages.example"}}, 403},
      {"its own origin", {{"Origin", "http://" + own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(get("/rpcz", tc.headers).first, tc.status) << tc.name;
  }
  // Flags never change through the pages, even from its own address.
  const auto [status, body] = get("/flagz?flag=v&value=3", {});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "Setting flag value is disallowed due to LabelACL.\n");
  EXPECT_EQ(get("/flagz?flag=v", {}).second, "0\n");
}

// The server's own account of its time comes as a double of seconds; one
// beyond the nanosecond range saturates, as its start time does.
TEST_F(TwoProcesses, AServersElapsedTimeBeyondTheRangeSaturates) {
  twoprocess::controlSession control(W().server->addr);
  const int runsBefore = control.Count("runs_Echo");
  const struct {
    double elapsed;
    platform::Duration want;
  } cases[] = {
      {0.25, std::chrono::milliseconds(250)},
      {1e10, platform::Duration::max()},
      {std::numeric_limits<double>::infinity(), platform::Duration::max()},
      {-1e300, platform::Duration::min()},
      {std::nan(""), platform::Duration(0)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.elapsed);
    RPC_Response h;
    h.set_server_elapsed(tc.elapsed);
    rpctest::EchoResponse answer;
    answer.set_text("scripted");
    const std::string hb = h.SerializeAsString(), pay = answer.SerializeAsString();
    std::string frame(1, '\0');
    for (const std::string& part : {hb, pay}) {
      frame += static_cast<char>(part.size() >> 8);
      frame += static_cast<char>(part.size() & 0xff);
      frame += part;
    }
    std::string hex;
    for (unsigned char ch : frame) hex += platform::Sprintf("%02x", ch);
    control.Say("script " + hex + "\n");
    ASSERT_EQ(control.Answer(), "ok\n");
    rpctest::EchoResponse reply;
    platform::Error err;
    CallRef call = EchoCall(platform::Background(), "elapsed", &reply, &err);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(reply.text(), "scripted");
    std::lock_guard<std::mutex> l(call->mu);
    EXPECT_EQ(call->serverElapsed, tc.want);
  }
  // A scripted request is still served once its script is played, and its
  // handler can run after the client has the scripted answer: the tests
  // after this one count handler runs, so they start once these are done.
  const int want = runsBefore + static_cast<int>(std::size(cases));
  EXPECT_EQ(W().server->WaitCount("runs_Echo", want, std::chrono::seconds(30)), want);
}

// A request its peer would refuse for its size fails alone, as the
// caller's mistake, before a byte of it is sent; the connection goes on.
TEST_F(TwoProcesses, ARequestAboveTheReceiveLimitFailsBeforeItIsSent) {
  // Connections take the limit when they are made.
  const int64_t saved = DefaultReceiveLimit();
  SetDefaultReceiveLimit(int64_t{1} << 20);
  std::shared_ptr<ClientConn> cc = twoprocess::NewChannel(W().server->addr, "");
  Client client;
  client.ClientInit(cc.get(), W().desc);
  const auto echo = [&client](const std::string& text) {
    rpctest::EchoRequest req;
    req.set_text(text);
    rpctest::EchoResponse reply;
    ClientCallDesc d;
    d.ServiceDesc = W().desc;
    d.MethodName = "/TestService." + std::string(testservice::kEcho);
    d.Request = &req;
    d.Reply = &reply;
    auto [call, err] = client.InternalCall(platform::Background(), d);
    return std::make_pair(call, err);
  };
  auto [first, firstErr] = echo("small");
  SetDefaultReceiveLimit(saved);
  ASSERT_FALSE(firstErr) << firstErr.message();
  twoprocess::controlSession control(W().server->addr);
  const int before = control.Count("runs_Echo"), conns = control.Count("conns");

  auto [big, bigErr] = echo(std::string(2 << 20, 'b'));
  ASSERT_TRUE(bigErr);
  status::StatusPtr st;
  {
    std::lock_guard<std::mutex> l(big->mu);
    st = big->status;
  }
  ASSERT_TRUE(st);
  EXPECT_EQ(status::SpaceName(st.get()), "RPC");
  EXPECT_EQ(st->code, rpcstatus::kClientError) << st->msg;
  EXPECT_THAT(st->msg, ::testing::MatchesRegex(
                           "message too long: a [0-9]+-byte frame is above the receive limit of "
                           "1048576 bytes"));

  auto [after, afterErr] = echo("after");
  ASSERT_FALSE(afterErr) << afterErr.message();
  EXPECT_EQ(control.Count("runs_Echo"), before + 1);  // the big one never arrived
  EXPECT_EQ(control.Count("conns"), conns);           // on the same connection
  (void)cc->Close();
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
