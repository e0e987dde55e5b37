// The internal RPC core as the tool's start-up leaves it: its flags and
// their recorded defaults (also under the two environment defaults, in a
// child started with them), its profiles and canned values; and the built
// tool's answer to malformed environment defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include <chrono>
#include <filesystem>

#include "api/zunderby/logging/v2/loggingrpc/loggingrpc.h"
#include "api/zunderby/longrunning/longrunningrpc/operations_rpc.h"
#include "base/flag/flag.h"
#include "base/status/status.h"
#include "observe/help/help.h"
#include "platform/http.h"
#include "platform/httpclient.h"
#include "platform/httpserver.h"
#include "platform/profile.h"
#include "rpc/gatlowutil/gatlowutil.h"
#include "rpc/rpc/authpacket.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/types.h"
#include "testing/e2e/tool_process.h"
#include "testing/testutil.h"

// Runs the start-up routine once and then checks, mostly by exact comparison, the flags, profiles,
// canned errors, service table and status pages it leaves in the process. The tests share that one
// process-wide state, and one of them changes the service table for good, so they read it rather
// than build their own. What depends on environment variables cannot be varied after start-up, so
// those cases go through RunWith, which starts either this test binary again or the built tool
// with a chosen environment and hands back its exit status and standard error.
void zb_tool_init_roots();

namespace zb::tailwick {
namespace {

// gtest calls SetUp after main has begun and before the first test, so the start-up runs once per
// process. A child started from this same binary goes through it too, under its own environment.
class StartupEnv : public ::testing::Environment {
 public:
  void SetUp() override { zb_tool_init_roots(); }
};
// The variable exists only to make the registration run during static initialisation, ahead of
// RUN_ALL_TESTS. gtest takes ownership of the object, so nothing here deletes it.
const auto* const kStartupEnv = ::testing::AddGlobalTestEnvironment(new StartupEnv);

// Gives the recorded default, which is kept apart from the flag's current value. An undeclared
// flag yields a marker text, so it shows up as a failed comparison instead of a null dereference.
std::string DefText(const char* name) {
  flag::Flag* f = flag::Lookup(name);
  return f ? f->def_value : "<undeclared>";
}

TEST(RPCStartup, FlagDefaults) {
  // getenv returns non-null for a variable that is set but empty, so that skips the test as well.
  if (std::getenv("DEFAULT_BINARYINFO_GENERATION") ||
      std::getenv("DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE")) {
    GTEST_SKIP() << "the environment changes the defaults";
  }
  const std::map<std::string, std::string> want = {
      {"rpc_proxy_allowlist", ""},
      {"rpc_proxy_denylist", ""},
      {"rpc_proxy_whitelist", ""},
      {"rpc_proxy_blacklist", ""},
      {"http_over_rpc_proxy_allowlist", ""},
      {"http_over_rpc_proxy_denylist", ""},
      {"http_over_rpc_proxy_whitelist", ""},
      {"http_over_rpc_proxy_blacklist", ""},
      {"consistent_hashing_channel_pick_attempts", "10"},
      {"rpc_enable_privacy_boost_policy", "true"},
      {"rpc_client_enable_quarn1", "false"},
      {"rpc_opt_in_client_connection_failure_status", "true"},
      {"rpc_opt_in_server_connection_failure_status", "true"},
      {"rpc_total_server_connection_limit", "-1"},
      {"rpc_no_username_on_insecure_rpcs", "true"},
      {"rpc_connection_limit_per_user", ""},
      {"rpc_stream_disable_override_first_msg_token", "false"},
      {"rpc_subsetting_algorithm", "rocksteadier"},
      {"rpc_binarylog", "true"},
      {"rpc_log_full_messages", ""},
      {"rpc_client_logging_size", "256"},
      {"rpc_server_logging_size", "256"},
      {"rpc_binarylog_log_payload_types", "true"},
      {"TEST_ONLY_log_private_payloads", "false"},
      {"gatlow_roles", "corp-quarn-proxy,gatlow-dedicated"},
  };
  // EXPECT rather than ASSERT, so one run reports each differing flag by name.
  for (const auto& [name, def] : want) EXPECT_EQ(DefText(name.c_str()), def) << name;
  // The list holds its two entries although its recorded default is empty.
  EXPECT_EQ(flag::Lookup("http_over_rpc_proxy_allowlist")->value->String(),
            "corp-quarn-proxy:*;*:untrusted-http-proxy");
  // The recorded default is one comma-separated text; the live value is the list split from it,
  // here two elements in the same order.
  EXPECT_EQ(gatlowutil::gatlow_roles->load(),
            (std::vector<std::string>{"corp-quarn-proxy", "gatlow-dedicated"}));
}

TEST(RPCStartup, UsageTexts) {
  EXPECT_EQ(flag::Lookup("rpc_subsetting_algorithm")->usage,
            "Subsetting algorithm for selecting RPC backends. Valid options: 'rocksteadier', "
            "'deterministic'.");
  EXPECT_EQ(flag::Lookup("gatlow_roles")->usage,
            "Comma separated list of roles to accept as Gatlow. Disable by setting to an empty "
            "string.");
  EXPECT_EQ(flag::Lookup("http_over_rpc_proxy_allowlist")->usage, "HTTP-over-RPC proxy allowlist");
  struct {
    const char* flag;
    const char* prefix;
  } binlog[] = {
      {"rpc_binarylog", "sets rpc.EnableBinaryLogging"},
      {"rpc_log_full_messages", "sets rpc.BinaryLogFullMessages"},
      {"rpc_client_logging_size", "sets rpc.RpcClientDefaultLoggingSize"},
      {"rpc_server_logging_size", "sets rpc.RpcServerDefaultLoggingSize"},
      {"rpc_binarylog_log_payload_types", "sets rpc.LogPayloadTypes"},
      {"TEST_ONLY_log_private_payloads", "sets rpc.LogPrivatePayloads"},
  };
  // Only the start of these usage texts is fixed. rfind with position 0 can match at index 0
  // alone, so a text that holds the prefix further on gives npos and fails.
  for (const auto& b : binlog) {
    EXPECT_EQ(flag::Lookup(b.flag)->usage.rfind(b.prefix, 0), 0u) << b.flag;
  }
}

TEST(RPCStartup, ProfilesAndPackageValues) {
  // The profiles must exist and be empty. The zero counts hold only while nothing that ran earlier
  // in this process has added to them.
  for (const char* name : {"rpc.ClientConn", "rpc.netAddrConn", "rpc.message", "rpc.[]byte"}) {
    ASSERT_NE(platform::LookupProfile(name), nullptr) << name;
    EXPECT_EQ(platform::LookupProfile(name)->Count(), 0u) << name;
  }
  EXPECT_EQ(rpc::InboundCallKeyName(), "rpc.InboundCall");
  EXPECT_EQ(rpc::LegacyAppError(), 6);
  EXPECT_NE(rpc::ServerID(), 0u);
  // Both sides are wall-clock times, so setting the system clock back during the run could make
  // this fail.
  EXPECT_LE(rpc::StartTime(), std::chrono::system_clock::now());
  EXPECT_EQ(rpc::DefaultServeMux().policyEnf, nullptr);
  // FullMatch requires the pattern to cover the whole text, so a host without a port is refused.
  EXPECT_TRUE(RE2::FullMatch("host:80", rpc::HostPortPattern()));
  EXPECT_FALSE(RE2::FullMatch("host", rpc::HostPortPattern()));
  EXPECT_EQ(rpc::ResolverTargets().size(), 1u);
  EXPECT_NE(rpc::ErrorLogger(), nullptr);
}

// The health-check headers are encoded once at start-up, the server's with
// this process's server id.
TEST(RPCStartup, HealthCheckHeaders) {
  const protoraw::Message* hc = rpc::healthCheckHeader(false, 1);
  ASSERT_NE(hc, nullptr);
  // The length 11 is passed because the text contains zero bytes: built from the bare literal, the
  // string would stop at the first of them and hold 3 bytes instead of 3 + 8.
  EXPECT_EQ(hc->raw, std::string("\x08\x01\x11\0\0\0\0\0\0\0\0", 11));
  // For types 0 to 8 the client header only has to exist, while the server header is parsed back
  // and must carry its own type and this process's id. The ASSERTs stop the test before a null
  // header is dereferenced.
  for (int t = 0; t < 9; t++) {
    ASSERT_NE(rpc::healthCheckHeader(false, t), nullptr) << t;
    const protoraw::Message* s = rpc::healthCheckHeader(true, t);
    ASSERT_NE(s, nullptr) << t;
    RPC_Response r;
    ASSERT_TRUE(r.ParseFromString(s->raw)) << t;
    EXPECT_EQ(r.type(), t);
    EXPECT_EQ(r.server_id(), rpc::ServerID());
  }
}

TEST(RPCStartup, CannedTexts) {
  const rpc::cannedValues& c = rpc::Canned();
  // The rows hold references into the canned values, so the table copies no status.
  struct {
    const status::StatusPtr& s;
    const char* text;
  } statuses[] = {
      {c.statusNoAddrs, "RPC::UNREACHABLE: no addresses available"},
      {c.statusClosing, "RPC::UNREACHABLE: RPC Client is closing"},
      {c.statusLameDuck, "RPC::UNREACHABLE: server is in lame-duck mode"},
      {c.statusDraining, "RPC::UNREACHABLE: connection is draining"},
      {c.statusNoConns, "RPC::UNREACHABLE: no connections available"},
      {c.statusNotActive, "RPC::CLIENT_ERROR: RPC Call not active"},
      {c.statusNotActiveCancel, "RPC::CLIENT_ERROR: RPC Call not active, cannot Cancel"},
      {c.statusDeadlineExceeded, "RPC::DEADLINE_EXCEEDED"},
      {c.statusCancelled, "RPC::CANCELLED"},
      {c.statusStreamBroken, "RPC::STREAM_BROKEN"},
      {c.statusUnimplemented, "generic::unimplemented: unimplemented"},
  };
  // The whole text is compared. A status with a message reads as code, colon, message; one
  // without, such as statusCancelled, is the bare code with no trailing colon.
  for (const auto& s : statuses) EXPECT_EQ(status::String(s.s.get()), s.text);
  for (const auto* s : {&c.statusSecurityRequiredClient, &c.statusSecurityRequiredServer,
                        &c.statusSecurityRequired}) {
    // The two searches are independent: "rpc.Dial" does not occur inside "rpcprod.Dial", so a
    // message naming just one of the functions fails.
    EXPECT_NE((*s)->msg.find("rpcprod.Dial"), std::string::npos);
    EXPECT_NE((*s)->msg.find("rpc.Dial"), std::string::npos);
  }
  struct {
    const platform::Error& e;
    const char* text;
  } errors[] = {
      {c.errChecksumMismatch, "RPC::UNREACHABLE: header/payload checksum mismatch"},
      {c.errMissingAuth, "RPC::UNREACHABLE: missing expected auth message"},
      {c.errMissingChecksum, "RPC::UNREACHABLE: packet missing checksum"},
      {c.errUnexpectedAuth, "RPC::UNREACHABLE: unexpected auth message"},
      {c.errHeaderLengths, "RPC::UNREACHABLE: header lengths corrupted"},
      {c.errAuthTooLong, "RPC::UNREACHABLE: auth message too long"},
      {c.errMessageTooLong, "RPC::UNREACHABLE: message too long"},
      {c.errHTTPInsteadOfAuth, "RPC::UNREACHABLE: received HTTP response instead of auth packet"},
      {c.errCFSInsteadOfAuth,
       "RPC::UNREACHABLE: received ConnectionFailureStatus instead of auth packet"},
      {c.errNotEnoughTokens, "not enough tokens"},
      {c.errStreamClosed, "stream closed"},
      {c.errTimeoutWaitingToWrite, "timeout waiting to write"},
      {c.errTimeoutWhileWriting, "timeout while writing"},
  };
  // The last four rows have no code in front: their message is the plain text alone.
  for (const auto& e : errors) EXPECT_EQ(e.e.message(), e.text);
  // Made once: callers compare by identity.
  EXPECT_EQ(rpc::Canned().errMessageTooLong, c.errMessageTooLong);
  EXPECT_EQ(rpc::Canned().statusClosing, c.statusClosing);
}

// Run only in the child that RPCStartup.EnvironmentDefaults starts.
TEST(RPCStartupChild, DefaultsFromEnvironment) {
  // In an ordinary run the two defaults are not overridden and the checks below would fail, so
  // without the marker variable the test steps aside.
  if (!std::getenv("ZB_RPC_STARTUP_CHILD")) GTEST_SKIP() << "run by EnvironmentDefaults";
  // The variable is given as "False", but the recorded default is the parsed value written out
  // again, hence lower case. The flag's live value has to agree with it, as it does for the size.
  EXPECT_EQ(DefText("rpc_binarylog"), "false");
  EXPECT_FALSE(rpc::rpc_binarylog->load());
  EXPECT_EQ(DefText("rpc_client_logging_size"), "-7");
  EXPECT_EQ(rpc::rpc_client_logging_size->load(), -7);
}

// What a child left behind. If it could not be started, status stays -1 and err holds the reason
// instead of the child's output.
struct ChildRun {
  int status = -1;
  std::string err;
};

// Runs `argv` with exactly `env` as its environment, standard error
// captured; killed after 30 s.
ChildRun RunWith(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Being a map, this keeps the last value when a name is given twice.
  std::map<std::string, std::string> vars;
  for (const std::string& e : env) {
    // Splits at the first '=', so a value may contain more of them: "A=b=c" gives A the value
    // "b=c". "A=" and a bare "A" both give A an empty value.
    const size_t eq = e.find('=');
    vars[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  e2e::ToolProcess p;
  ChildRun r;
  // argv[0] is the program to run and the rest are its arguments, so argv must not be empty.
  if (platform::Error err = p.Start(argv[0], {argv.begin() + 1, argv.end()}, vars)) {
    r.err = err.message();
    return r;
  }
  e2e::ToolResult res = p.Wait(std::chrono::seconds(30));
  r.status = res.exit_code;
  r.err = res.err;
  return r;
}

TEST(RPCStartup, EnvironmentDefaults) {
  // /proc/self/exe is Linux's link to the running program, so the child is this test binary,
  // narrowed by the filter to the one child test. The marker variable matters: without it that
  // test would skip itself, and the child would still exit 0 with nothing checked.
  ChildRun r = RunWith({"/proc/self/exe", "--gtest_filter=RPCStartupChild.*"},
                       {"ZB_RPC_STARTUP_CHILD=1", "DEFAULT_BINARYINFO_GENERATION=False",
                        "DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE=-7"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Each case sets one variable to a text its parser refuses: "yes" is no boolean, and neither "abc"
// nor "0x10" is accepted as an integer. The last expected text stops at "integer", leaving the
// rest of that message open.
TEST(RPCStartup, ToolRejectsMalformedEnvironmentDefaults) {
  const std::string tool = ZB_TAILWICK_BIN;
  struct Case {
    std::string env, want;
  } cases[] = {
      {"DEFAULT_BINARYINFO_GENERATION=yes",
       "error parsing env variable \"DEFAULT_BINARYINFO_GENERATION\"=\"yes\" as bool: "
       "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE=abc",
       "error parsing env variable \"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE\"=\"abc\" as "
       "integer: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE=0x10",
       "error parsing env variable \"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE\"=\"0x10\" as "
       "integer"},
  };
  for (const Case& c : cases) {
    // The project is given so that a missing -projectId cannot be what ends the tool.
    ChildRun r = RunWith({tool, "-projectId", "p"},
                         {c.env, "HOME=/nonexistent", "https_proxy=http://127.0.0.1:9"});
    EXPECT_EQ(r.status, 1) << c.env << "\n" << r.err;
    // Exit status 1 proves little alone, since the tool also uses it for a missing project or a
    // failed stream; the message shows which error ended it.
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  // Unset and empty variables change nothing: -h prints only the usage.
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{},
        {"DEFAULT_BINARYINFO_GENERATION=", "DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE="}}) {
    ChildRun r = RunWith({tool, "-h"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    // Requires the usage to be the very first output on standard error, so a complaint printed
    // ahead of it fails.
    EXPECT_EQ(r.err.rfind("Usage of ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  }
}

// The service registry as start-up leaves it: the six logging API services,
// each under its short and its full name, in start-up order.
TEST(RPCStartup, ServiceRegistry) {
  const std::vector<std::string> want = {
      "AnalyticsService", "zunderby.logging.v2.AnalyticsService",
      "Operations",       "zunderby.longrunning.Operations",
      "ConfigServiceV2",  "zunderby.logging.v2.ConfigServiceV2",
      "LoggingServiceV2", "zunderby.logging.v2.LoggingServiceV2",
      "BillingService",   "zunderby.logging.v2.BillingService",
      "MetricsServiceV2", "zunderby.logging.v2.MetricsServiceV2",
  };
  // The list alternates short and full names, which the loop below relies on when it steps by two.
  // ASSERT stops here if the table differs.
  ASSERT_EQ(rpc::RegisteredServiceNames(), want);
  for (size_t i = 0; i < want.size(); i += 2) {
    SCOPED_TRACE(want[i]);
    rpc::ServiceDesc* d = rpc::LookupServiceDesc(want[i]);
    ASSERT_NE(d, nullptr);
    // Compares pointers: both names must lead to the same descriptor object, not to equal copies.
    EXPECT_EQ(rpc::LookupServiceDesc(want[i + 1]), d);
    EXPECT_EQ(d->ServiceName, want[i]);
    EXPECT_EQ(d->FullName, want[i + 1]);
    EXPECT_EQ(d->OptionalFields, 1);
    EXPECT_EQ(d->FailureDetectionDelay, 0);
    EXPECT_TRUE(d->ProtoDesc().ok());
    for (const rpc::MethodDesc& m : d->Methods) {
      EXPECT_EQ(m.secState(), m.SecurityLevel == "PRIVACY_AND_INTEGRITY"
                                  ? rpc::secState::PRIVACY_AND_INTEGRITY
                                  : rpc::secState::NONE)
          << m.MethodName;
      // Admits just two texts, the full level or none. Without this, an unknown text that maps to
      // NONE would pass the check above.
      if (m.SecurityLevel != "PRIVACY_AND_INTEGRITY") {
        EXPECT_EQ(m.SecurityLevel, "") << m.MethodName;
      }
    }
    for (const rpc::StreamDesc& s : d->Streams) {
      EXPECT_EQ(s.secState(), rpc::secState::PRIVACY_AND_INTEGRITY) << s.StreamName;
    }
  }

  // Needs no null check: the loop above has already looked this name up under an ASSERT, as it has
  // the other names used below.
  rpc::ServiceDesc* logging = rpc::LookupServiceDesc("LoggingServiceV2");
  ASSERT_EQ(logging->Streams.size(), 5u);
  for (const rpc::StreamDesc& s : logging->Streams) {
    const bool bidi = s.StreamName == "TailLogEntries" || s.StreamName == "StreamingListLogEntries";
    EXPECT_EQ(s.OptionalFields, bidi ? 12 : 1036) << s.StreamName;
    EXPECT_EQ(s.LegacyResultType, bidi ? nullptr : &google::protobuf::Empty::default_instance())
        << s.StreamName;
  }

  rpc::ServiceDesc* config = rpc::LookupServiceDesc("ConfigServiceV2");
  ASSERT_EQ(config->Methods.size(), 43u);
  std::vector<std::string> secured;
  for (const rpc::MethodDesc& m : config->Methods) {
    // Sorts the 43 methods into two groups: 128 is collected by name, and anything else must be 0.
    // The comparison below also fixes the order, so ten methods carry 128 and the other 33 carry
    // 0.
    if (m.OptionalFields == 128)
      secured.push_back(m.MethodName);
    else
      EXPECT_EQ(m.OptionalFields, 0) << m.MethodName;
  }
  EXPECT_EQ(secured,
            (std::vector<std::string>{"SearchSavedQueries", "GetSavedQuery", "CreateSavedQuery",
                                      "UpdateSavedQuery", "SearchSharedQueries", "DeleteSavedQuery",
                                      "CreateRecentQuery", "SearchRecentQueries", "CopyLogEntries",
                                      "RedactLogEntries"}));

  // Taken by position, so this also requires QueryLogEntries to be the service's first method.
  const rpc::MethodDesc& query = rpc::LookupServiceDesc("AnalyticsService")->Methods[0];
  EXPECT_EQ(query.MethodName, "QueryLogEntries");
  EXPECT_EQ(query.OptionalFields, 896);
  EXPECT_EQ(query.RequestFormat, "FENNICK_COMPRESSED");
  EXPECT_EQ(query.ResponseFormat, "FENNICK_COMPRESSED");

  // Another service registered later under the short name leaves the full
  // name with the operations service.
  static rpc::ServiceDesc other{.ServiceName = "Operations", .FullName = "other.Operations"};
  // The table hands back this very pointer, so the descriptor is static and outlives the test. The
  // registration is not undone, which is why it comes last: the checks above expect a short and a
  // full name to share one descriptor.
  rpc::RegisterServiceDesc("Operations", &other);
  EXPECT_EQ(rpc::LookupServiceDesc("Operations"), &other);
  EXPECT_EQ(rpc::LookupServiceDesc("zunderby.longrunning.Operations"),
            &longrunningrpc::OperationsServiceDesc());
  // Replacing the entry of an existing name adds none, so the count stays at 12.
  EXPECT_EQ(rpc::RegisteredServiceNames().size(), want.size());
}

// The status pages the start-up registers, as a server of the process-wide
// handler table shows them.
TEST(RPCStartup, HelpAndHandlerTables) {
  const std::vector<std::string> wantHelp = {
      "/flagz",
      "/flagz?flag=foo&value=bar",
      "/flagz?flag=logtostderr",
      "/helpz",
      "/httpz",
      "/logz",
      "/rateaclz",
      "/requestz",
      "/rpcz",
      "/rpcz/client",
      "/rpcz/server",
      "/tracez",
      "/varz",
      "/varz?flag=foo&value=bar",
      "/varz?flag=logtostderr",
      "/varz?output=html",
      "/varz?output=htmldoc",
      "/varz?output=text",
      "/varz?var=uptime-in-ms",
      "/varz?varregexp=rpc-.*",
  };
  std::vector<std::string> help;
  for (const help::Entry& e : help::Entries()) help.push_back(e.URL);
  EXPECT_EQ(help, wantHelp);

  platform::LoopbackHttpServer srv(platform::DefaultServeMux());
  auto port = srv.Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  // The proxy is off so that a proxy set in the environment cannot catch these loopback requests.
  platform::HttpClient c({.use_proxy = false, .connect_timeout = std::chrono::seconds(5)});
  auto helpz = c.Get(nullptr, base + "/helpz");
  ASSERT_TRUE(helpz.ok()) << helpz.error().message();
  EXPECT_NE(helpz->body.find("lists active server RPC connections"), std::string::npos);
  auto httpz = c.Get(nullptr, base + "/httpz");
  ASSERT_TRUE(httpz.ok()) << httpz.error().message();
  size_t rows = 0;
  // Stepping one past each match keeps find from returning the same row again. The slash in the
  // pattern leaves out rows whose first cell is not a path.
  for (size_t at = 0; (at = httpz->body.find("<tr><td>/", at)) != std::string::npos; at++) rows++;
  // The 20 help URLs come down to 11 paths once the query variants are dropped: three for /flagz
  // and eight for /varz become one each.
  EXPECT_EQ(rows, 11u) << httpz->body;
  for (const char* p : {"/flagz", "/helpz", "/httpz", "/logz", "/rateaclz", "/requestz", "/rpcz",
                        "/rpcz/client", "/rpcz/server", "/tracez", "/varz"}) {
    // Matching the row up to its closing tags keeps "/rpcz" from being satisfied by
    // "/rpcz/client". Together with the count, this leaves no room for a further path.
    EXPECT_NE(httpz->body.find(std::string("<tr><td>") + p + "</td><td>internal</td></tr>"),
              std::string::npos)
        << p << "\n"
        << httpz->body;
  }
  auto rpcz = c.Get(nullptr, base + "/rpcz");
  ASSERT_TRUE(rpcz.ok()) << rpcz.error().message();
  EXPECT_EQ(rpcz->status, 200);
  srv.Stop();
}

// The binary-log writer runs and its flush runs at exit, yet the tool never
// makes a call, so no binary log file is created.
TEST(RPCStartup, ToolExitsWithoutABinaryLogFile) {
  testutil::TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  // Both the temporary and the home directory point into the fresh directory, so a file written to
  // either is found by the walk below.
  ChildRun r = RunWith({ZB_TAILWICK_BIN, "-h"}, {"TMPDIR=" + dir.path(), "HOME=" + dir.path()});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("rpc: failed to flush binary log"), std::string::npos) << r.err;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    files.push_back(e.path().string());
  }
  // The streamed message is evaluated only when the check fails, so front() is reached only with
  // at least one file in the list.
  EXPECT_TRUE(files.empty()) << files.front();
  // The time is printed for information and has no limit to meet.
  std::cout << "tailwick -h took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace
}  // namespace zb::tailwick
