// End-to-end runs of the built tool against a fake logging service on
// loopback: a test CA and server certificate made here, a CONNECT proxy in
// front of the service, a service-account file with a fresh key (or a fake
// metadata server), a temporary HOME. When run as root every server and the
// tool live in a private network namespace with only loopback up.
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/deployment.h"
#include "platform/prototext/text.h"
#include "testing/e2e/connect_proxy.h"
#include "testing/e2e/fake_logging.h"
#include "testing/e2e/fake_metadata.h"
#include "testing/e2e/jwt_verify.h"
#include "testing/e2e/tool_process.h"
#include "testing/e2e/world.h"
#include "zunderby/logging/v2/logging.pb.h"

namespace zb::e2e {
namespace {

using namespace std::chrono_literals;
namespace logv2 = ::zunderby::logging::v2;
using Code = rpcstack::Code;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { EnterPrivateNetwork(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Present only in sanitizer builds (whose flags may undefine the usual
// feature macros).
extern "C" void __tsan_init() __attribute__((weak));
extern "C" void __asan_init() __attribute__((weak));

// How soon the tool must end after a signal; sanitizer builds run slower.
std::chrono::milliseconds SignalBound() {
  return (&__tsan_init != nullptr || &__asan_init != nullptr) ? 3s : 1s;
}

const std::string kTailPath = "/zunderby.logging.v2.LoggingServiceV2/TailLogEntries";
const std::string kShutdown = "\n tailwick is shutting down...\n";

std::string Tool() { return BuildDir() + "/bin/tailwick"; }

std::string Usage() {
  return "Usage of " + Tool() +
         ":\n"
         "  -filter string\n"
         "    \tFilter rules to be apply during log tailing.\n"
         "  -format string\n"
         "    \tFormat of log to be presented.\n"
         "  -process-up-time string\n"
         "    \tTime duration the log tailing will run. For example, 1h, 1m30s. Empty means "
         "forever.\n"
         "  -projectId string\n"
         "    \tProject Id for which to tail logs.\n";
}

logv2::LogEntry Entry(const std::string& log_name, int64_t seconds, int32_t nanos) {
  logv2::LogEntry e;
  e.set_log_name(log_name);
  if (seconds != 0 || nanos != 0) {
    e.mutable_timestamp()->set_seconds(seconds);
    e.mutable_timestamp()->set_nanos(nanos);
  }
  return e;
}

// 2021-03-04T05:06:07.89Z
constexpr int64_t kT = 1614834367;

logv2::TailLogEntriesResponse Payload(const std::string& text) {
  logv2::TailLogEntriesResponse r;
  auto* e = r.add_entries();
  *e = Entry("projects/demo/logs/app%2Fstdout", kT, 890000000);
  e->set_text_payload(text);
  return r;
}

class TailwickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = TestWorld::Create(std::string(platform::deployment::kLoggingHost));
    ASSERT_TRUE(w.ok()) << w.error().message();
    world_ = std::move(*w);
    proxy_ = std::make_unique<ConnectProxy>(0);
    auto p = proxy_->Start();
    ASSERT_TRUE(p.ok()) << "the proxy did not start: " << p.error().message();
    proxy_port_ = *p;
  }
  // Runs also after a failed SetUp, which may have left the proxy unmade.
  void TearDown() override {
    svc_.Stop();
    if (proxy_) proxy_->Stop();
  }

  // Starts the service with `cert` (the trusted one by default) and points
  // the proxy at it.
  void StartService(const KeyPair* cert = nullptr) {
    auto port = svc_.Start(cert ? *cert : world_->ServerCert());
    ASSERT_TRUE(port.ok()) << port.error().message();
    proxy_->SetTarget(*port);
  }

  std::map<std::string, std::string> Env() const { return world_->FileEnv(proxy_port_); }

  ToolResult Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 20s) {
    return RunTool(Tool(), args, Env(), timeout);
  }

  // Starts the tool, waits for `text` on standard output, interrupts it.
  ToolResult RunUntil(const std::vector<std::string>& args, const std::string& text,
                      std::map<std::string, std::string> env = {}) {
    ToolProcess p;
    EXPECT_FALSE(p.Start(Tool(), args, env.empty() ? Env() : env));
    EXPECT_TRUE(p.WaitForStdout(text, 15s))
        << "stdout: " << p.Stdout() << "\nstderr: " << p.Stderr();
    p.Signal(SIGINT);
    return p.Wait(15s);
  }

  std::unique_ptr<TestWorld> world_;
  std::unique_ptr<ConnectProxy> proxy_;
  int proxy_port_ = 0;
  FakeLoggingService svc_;
};

TEST_F(TailwickTest, OptionsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  } cases[] = {
      {{}, "missing -projectId", "", 1},
      {{"-projectId="}, "missing -projectId", "", 1},
      {{"-filter", "severity>=ERROR"}, "missing -projectId", "", 1},
      {{"-h"}, "", Usage(), 0},
      {{"--help"}, "", Usage(), 0},
      {{"-x"}, "", "flag provided but not defined: -x\n" + Usage(), 2},
      {{"-projectId"}, "", "flag needs an argument: -projectId\n" + Usage(), 2},
      // The framework's own flags are not options of the command.
      {{"-v=2", "-projectId=demo"}, "", "flag provided but not defined: -v\n" + Usage(), 2},
      {{"--log_dir", "/tmp", "-projectId=demo"},
       "",
       "flag provided but not defined: -log_dir\n" + Usage(),
       2},
      {{"---projectId=demo"}, "", "bad flag syntax: ---projectId=demo\n" + Usage(), 2},
  };
  for (const auto& c : cases) {
    ToolResult r = Run(c.args);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
    EXPECT_EQ(r.exit_code, c.code) << name;
  }
  EXPECT_TRUE(proxy_->Requested().empty()) << "nothing is dialled before the options are good";
}

// The whole-response layout, and what the service sees: path, request,
// client header, a bearer JWT signed with the account's key, the quota
// project; SIGINT while streaming half-closes before the client goes.
TEST_F(TailwickTest, WholeResponsesAndWhatTheServiceReceives) {
  logv2::TailLogEntriesResponse r1 = Payload("first");
  logv2::TailLogEntriesResponse r2;
  *r2.add_entries() = Entry("projects/demo/logs/syslog", kT, 0);
  r2.mutable_entries(0)->mutable_http_request()->set_request_method("GET");
  r2.add_suppression_info()->set_suppressed_count(3);
  svc_.SetScript({TailStep::Send(r1), TailStep::Send(r2)});
  StartService();

  const std::string last = prototext::TextString(r2) + "\n";
  ToolResult r = RunUntil({"-projectId", "demo", "-filter=severity>=ERROR"}, last);
  EXPECT_EQ(r.out,
            "streaming logs from demo\n" + prototext::TextString(r1) + "\n" + last + kShutdown);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);

  EXPECT_EQ(proxy_->Requested(),
            std::vector<std::string>{std::string(platform::deployment::kLoggingEndpoint)});
  ASSERT_TRUE(svc_.WaitForCalls(1, 10s));
  ASSERT_TRUE(svc_.WaitForClientEnd(0, 15s));
  TailCall call = svc_.Calls()[0];
  EXPECT_EQ(call.path, kTailPath);
  EXPECT_TRUE(call.half_closed);
  ASSERT_EQ(call.requests.size(), 1u);
  EXPECT_EQ(call.requests[0].resource_names_size(), 1);
  EXPECT_EQ(call.requests[0].resource_names(0), "projects/demo");
  EXPECT_EQ(call.requests[0].filter(), "severity>=ERROR");
  EXPECT_FALSE(call.requests[0].has_buffer_window());

  ASSERT_EQ(call.metadata["x-zund-api-client"].size(), 1u);
  EXPECT_TRUE(std::regex_match(call.metadata["x-zund-api-client"][0],
                               std::regex("cpp/[0-9]+\\.[0-9]+\\.[0-9]+ gapic/20210805 "
                                          "tevix/2\\.1\\.1 grpc/1\\.51\\.0-dev")))
      << call.metadata["x-zund-api-client"][0];
  EXPECT_EQ(call.metadata["x-zund-user-project"],
            std::vector<std::string>{TestWorld::kQuotaProject});
  EXPECT_EQ(call.metadata.count("x-zund-request-reason"), 0u);

  ASSERT_EQ(call.metadata["authorization"].size(), 1u);
  const std::string& auth = call.metadata["authorization"][0];
  ASSERT_EQ(auth.rfind("Bearer ", 0), 0u);
  auto jwt = VerifyJWT(auth.substr(7), world_->AccountKey().public_pem);
  ASSERT_TRUE(jwt.ok()) << jwt.error().message();
  EXPECT_EQ(jwt->header["kid"], TestWorld::kAccountKeyId);
  EXPECT_EQ(jwt->claims["iss"], TestWorld::kAccountEmail);
  EXPECT_EQ(jwt->claims["sub"], TestWorld::kAccountEmail);
  const std::string host(platform::deployment::kScopesHost);
  EXPECT_EQ(jwt->claims["scope"], host + "/auth/cloud-platform " + host +
                                      "/auth/cloud-platform.read-only " + host +
                                      "/auth/logging.admin " + host + "/auth/logging.read " + host +
                                      "/auth/logging.write");
  EXPECT_EQ(jwt->claims["exp"].get<int64_t>() - jwt->claims["iat"].get<int64_t>(), 3600);
}

// The compact layout, one case per entry of one response, in order.
TEST_F(TailwickTest, CompactLayout) {
  logv2::TailLogEntriesResponse r;
  auto add = [&](const std::string& name, int64_t s, const std::string& payload) {
    auto* e = r.add_entries();
    *e = Entry(name, s, 890000000);
    if (!payload.empty()) e->set_text_payload(payload);
    return e;
  };
  add("projects/p/logs/x%2Fstderr", kT, "boom");
  auto* req = add("projects/p/logs/x%2Frequests", kT, "");
  req->mutable_http_request()->set_request_method("GET");
  req->mutable_http_request()->set_status(200);
  req->mutable_http_request()->set_request_url("/a");
  add("projects/p/logs/x%2Frequests", kT, "");                 // no HTTP request
  add("projects/p/logs/plain", kT, "no separator");            // skipped
  add("projects/p/logs/x%2Fsyslog", kT, "other log id");       // skipped
  add("projects/p/logs/x%2fstdout", kT, "lower-case escape");  // skipped: no split
  add("projects/p/logs/x%2Fstdout%2Fmore", kT, "second piece counts");
  add("projects/p/logs/x%2Fstdout", kT, "line one\nline two");
  *r.add_entries() = Entry("projects/p/logs/x%2Fstdout", 0, 0);  // no timestamp
  r.mutable_entries(r.entries_size() - 1)->set_text_payload("epoch");
  svc_.SetScript({TailStep::Send(logv2::TailLogEntriesResponse()), TailStep::Send(r)});
  StartService();

  auto start = std::chrono::steady_clock::now();
  ToolResult res = Run({"-projectId=p", "-format", "tess", "-process-up-time", "2s"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(res.out,
            "streaming logs from p\n"
            "2021-03-04 05:06:07 boom\n"
            "2021-03-04 05:06:07 GET 200 /a\n"
            "2021-03-04 05:06:07  0 \n"
            "2021-03-04 05:06:07 second piece counts\n"
            "2021-03-04 05:06:07 line one\nline two\n"
            "1970-01-01 00:00:00 epoch\n" +
                kShutdown);
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_GE(took, 1900ms) << "the running time";
  EXPECT_LT(took, 10s);
}

// -process-up-time: zero, negative and unparsable values shut down as soon
// as the request is out; any format but exactly "tess" prints whole responses.
TEST_F(TailwickTest, ImmediateRunningTimes) {
  svc_.SetScript({});
  StartService();
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  } cases[] = {
      {{"-projectId=demo", "-process-up-time=0s"}, ""},
      {{"-projectId=demo", "-process-up-time", "-1m"}, ""},
      {{"-projectId=demo", "-process-up-time=abc"}, "error parsing -server-up-time"},
  };
  for (const auto& c : cases) {
    ToolResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args[1];
    EXPECT_EQ(r.err, "") << c.args[1];
    ASSERT_EQ(r.out.rfind(c.prefix, 0), 0u) << r.out;
    // The reader may or may not have printed its first line by the time
    // the process ends.
    std::string rest = r.out.substr(c.prefix.size());
    const std::string streaming = "streaming logs from demo\n";
    if (size_t at = rest.find(streaming); at != std::string::npos) rest.erase(at, streaming.size());
    EXPECT_EQ(rest, kShutdown) << c.args[1];
  }

  svc_.SetScript({TailStep::Send(Payload("x"))});
  for (const std::string format : {"TESS", "tess "}) {
    ToolResult r = RunUntil({"-projectId=demo", "-format", format}, "text_payload");
    EXPECT_EQ(r.out,
              "streaming logs from demo\n" + prototext::TextString(Payload("x")) + "\n" + kShutdown)
        << format;
  }
}

TEST_F(TailwickTest, ServiceEndsTheStreamInOrderAndTheToolWaits) {
  svc_.SetScript({TailStep::Send(Payload("only")), TailStep::EndInOrder()});
  StartService();
  ToolProcess p;
  ASSERT_FALSE(p.Start(Tool(), {"-projectId=demo", "-format=tess"}, Env()));
  ASSERT_TRUE(p.WaitForStdout("only\n", 15s)) << p.Stderr();
  ASSERT_TRUE(svc_.WaitForCalls(1, 10s));
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(p.Stdout(), "streaming logs from demo\n2021-03-04 05:06:07 only\n") << "still waiting";
  p.Signal(SIGINT);
  ToolResult r = p.Wait(15s);
  EXPECT_EQ(r.out, "streaming logs from demo\n2021-03-04 05:06:07 only\n" + kShutdown);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(TailwickTest, ServiceEndsTheStreamWithAnError) {
  svc_.SetScript({TailStep::Send(Payload("before")), TailStep::Sleep(100ms),
                  TailStep::EndWithError(Code::kFailedPrecondition, "tail quota spent")});
  StartService();
  ToolResult r = Run({"-projectId=demo", "-format=tess"});
  EXPECT_EQ(r.out, "streaming logs from demo\n2021-03-04 05:06:07 before\n");
  EXPECT_EQ(r.err,
            "error receiving response: rpc error: code = FailedPrecondition desc = tail quota "
            "spent\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(svc_.Calls().size(), 1u) << "nothing is retried once the stream is open";
}

// Many responses in the whole-response layout and then an error: every
// response comes out whole and in order before the error, though they are
// printed on several threads.
TEST_F(TailwickTest, WholeResponsesInOrderBeforeAnError) {
  std::vector<TailStep> steps;
  std::string want = "streaming logs from demo\n";
  for (int i = 0; i < 40; ++i) {
    logv2::TailLogEntriesResponse resp = Payload("entry " + std::to_string(i));
    for (int k = 0; k < i % 7; ++k) *resp.add_entries() = resp.entries(0);
    steps.push_back(TailStep::Send(resp));
    want += prototext::TextString(resp) + "\n";
  }
  steps.push_back(TailStep::EndWithError(Code::kFailedPrecondition, "tail quota spent"));
  svc_.SetScript(steps);
  StartService();
  ToolResult r = Run({"-projectId=demo"});
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err,
            "error receiving response: rpc error: code = FailedPrecondition desc = tail quota "
            "spent\n");
  EXPECT_EQ(r.exit_code, 1);
}

// A response the decoder rejects (text that is not UTF-8) ends the output
// before it and the tool with the decoder's error, even where the service
// ends the stream right after it, before the text form's printing threads
// have reached it; both layouts agree.
TEST_F(TailwickTest, UndecodableResponseEndsTheTool) {
  const std::string want_err =
      "error receiving response: rpc error: code = Internal desc = grpc: failed to unmarshal the "
      "received message: proto: cannot parse invalid wire-format data for "
      "zunderby.logging.v2.TailLogEntriesResponse\n";
  struct Case {
    const char* name;
    std::string format;
    bool more_after;  // the service goes on sending after the bad one
  } cases[] = {
      {"whole responses", "", false},
      {"tess", "-format=tess", false},
      {"whole responses, more after", "", true},
      {"tess, more after", "-format=tess", true},
  };
  StartService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TailStep> steps;
    for (int i = 0; i < 5; ++i) steps.push_back(TailStep::Send(Payload("good")));
    steps.push_back(TailStep::Send(Payload("bad \xff")));
    if (c.more_after) {
      for (int i = 0; i < 5; ++i) steps.push_back(TailStep::Send(Payload("after")));
    } else {
      steps.push_back(TailStep::EndInOrder());
    }
    svc_.SetScript(steps);
    std::vector<std::string> args = {"-projectId=demo"};
    if (!c.format.empty()) args.push_back(c.format);
    ToolResult r = Run(args);
    std::string good = c.format.empty() ? prototext::TextString(Payload("good")) + "\n"
                                        : "2021-03-04 05:06:07 good\n";
    std::string want = "streaming logs from demo\n";
    for (int i = 0; i < 5; ++i) want += good;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, want_err);
    EXPECT_EQ(r.exit_code, 1);
  }
}

// No service yet: the proxy refuses every tunnel, so stream creation fails
// with code 14 and is retried until a signal ends it.
TEST_F(TailwickTest, SignalWhileStreamCreationIsRetried) {
  ToolProcess p;
  ASSERT_FALSE(p.Start(Tool(), {"-projectId=demo"}, Env()));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (proxy_->Requested().size() < 2 && p.Stderr().empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(proxy_->Requested().size(), 2u) << "stream creation is retried";
  p.Signal(SIGINT);
  ToolResult r = p.Wait(15s);
  EXPECT_EQ(r.out, "");
  // The signal ends the retry pause, or the attempt that is running.
  EXPECT_TRUE(r.err == "failed to create TailLogEntries: context canceled\n" ||
              r.err ==
                  "failed to create TailLogEntries: rpc error: code = Canceled desc = "
                  "context canceled\n")
      << r.err;
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(TailwickTest, RetriesUntilAServerAppears) {
  svc_.SetScript({TailStep::Send(Payload("at last"))});
  ToolProcess p;
  ASSERT_FALSE(p.Start(Tool(), {"-projectId=demo", "-format=tess"}, Env()));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (proxy_->Requested().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);
  StartService();
  ASSERT_TRUE(p.WaitForStdout("at last\n", 20s)) << p.Stderr();
  p.Signal(SIGINT);
  ToolResult r = p.Wait(15s);
  EXPECT_EQ(r.out, "streaming logs from demo\n2021-03-04 05:06:07 at last\n" + kShutdown);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_GE(proxy_->Requested().size(), 2u);
}

TEST_F(TailwickTest, UntrustedServerCertificateIsNotRetried) {
  StartService(&world_->UntrustedServerCert());
  auto start = std::chrono::steady_clock::now();
  ToolResult r = Run({"-projectId=demo"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("failed to create TailLogEntries: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("certificate verify failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line, no library log line: " << r.err;
  EXPECT_TRUE(svc_.Calls().empty());
}

TEST_F(TailwickTest, MetadataServerCredentials) {
  FakeMetadataServer md("meta-token-7", "meta-project");
  auto mport = md.Start();
  ASSERT_TRUE(mport.ok());
  svc_.SetScript({TailStep::Send(Payload("via metadata"))});
  StartService();
  ToolResult r = RunUntil({"-projectId=demo", "-format=tess"}, "via metadata\n",
                          world_->MetadataEnv(proxy_port_, *mport));
  EXPECT_EQ(r.out, "streaming logs from demo\n2021-03-04 05:06:07 via metadata\n" + kShutdown);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
  md.Stop();

  ASSERT_TRUE(svc_.WaitForCalls(1, 10s));
  TailCall call = svc_.Calls()[0];
  EXPECT_EQ(call.metadata["authorization"], std::vector<std::string>{"Bearer meta-token-7"});
  EXPECT_EQ(call.metadata.count("x-zund-user-project"), 0u);
  bool token_asked = false;
  const std::string host(platform::deployment::kScopesHost);
  for (const auto& req : md.Requests()) {
    EXPECT_EQ(req.flavor, "Zunderby") << req.path;
    if (req.path == "/computeMetadata/v1/instance/service-accounts/default/token") {
      token_asked = true;
      EXPECT_EQ(req.scopes, host + "/auth/cloud-platform," + host +
                                "/auth/cloud-platform.read-only," + host + "/auth/logging.admin," +
                                host + "/auth/logging.read," + host + "/auth/logging.write");
    }
  }
  EXPECT_TRUE(token_asked);
}

// A token outage on the metadata-server route: each failed token request
// fails that attempt at stream creation with code 14, which is retried
// with backoff, so a short outage heals by itself and the service sees one
// call with the token that finally came.
TEST_F(TailwickTest, TokenOutageHealsByItself) {
  svc_.SetScript({TailStep::Send(Payload("after the outage"))});
  StartService();
  for (TokenFailure how : {TokenFailure::kStatus500, TokenFailure::kReset}) {
    const char* name = how == TokenFailure::kStatus500 ? "500" : "reset";
    FakeMetadataServer md("meta-token-7", "meta-project");
    md.FailTokens(how, 2);
    auto mport = md.Start();
    ASSERT_TRUE(mport.ok());
    const size_t calls_before = svc_.Calls().size();
    ToolResult r = RunUntil({"-projectId=demo", "-format=tess"}, "after the outage\n",
                            world_->MetadataEnv(proxy_port_, *mport));
    EXPECT_EQ(r.out, "streaming logs from demo\n2021-03-04 05:06:07 after the outage\n" + kShutdown)
        << name;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(r.exit_code, 0) << name;
    EXPECT_GE(md.TokenRequests(), 3) << name;
    md.Stop();
    ASSERT_EQ(svc_.Calls().size(), calls_before + 1)
        << name << ": failed attempts never reach the service";
    EXPECT_EQ(svc_.Calls().back().metadata["authorization"],
              std::vector<std::string>{"Bearer meta-token-7"})
        << name;
  }
}

// A token endpoint that always fails: creation is retried (slowly, by the
// backoff) until SIGINT, which ends the tool at once with the cancellation
// as the creation failure -- never as a failure to send.
TEST_F(TailwickTest, SignalWhileTokenFailuresAreRetried) {
  StartService();
  FakeMetadataServer md("meta-token-7", "meta-project");
  md.FailTokens(TokenFailure::kStatus500, -1);
  auto mport = md.Start();
  ASSERT_TRUE(mport.ok());
  ToolProcess p;
  ASSERT_FALSE(p.Start(Tool(), {"-projectId=demo"}, world_->MetadataEnv(proxy_port_, *mport)));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(p.Stderr(), "") << "still retrying";
  p.Signal(SIGINT);
  auto signalled = std::chrono::steady_clock::now();
  ToolResult r = p.Wait(15s);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, SignalBound());
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err == "failed to create TailLogEntries: context canceled\n" ||
              r.err ==
                  "failed to create TailLogEntries: rpc error: code = Canceled desc = "
                  "context canceled\n")
      << r.err;
  EXPECT_EQ(r.exit_code, 1);
  // Pauses of 100 ms growing by 1.3 allow about a dozen attempts in 3 s;
  // without the backoff there would be hundreds.
  EXPECT_GE(md.TokenRequests(), 2);
  EXPECT_LE(md.TokenRequests(), 25);
  EXPECT_TRUE(svc_.Calls().empty());
}

}  // namespace
}  // namespace zb::e2e
