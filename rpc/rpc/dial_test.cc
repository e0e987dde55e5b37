// The client handshake against the test server in a process of its own.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/rpcstatus/rpcstatus.h"
#include "env/netmon/netmon.h"
#include "env/netqos/netqos.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/fmt.h"
#include "platform/http.h"
#include "platform/net.h"
#include "platform/strconv.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/dial.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/security.h"
#include "rpc/rpc/testhook.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpc/testpoints/testpoints.h"
#include "testing/logcapture.h"

namespace zb::rpc {
namespace loopbacktest = ::zb::rpctesting::loopbacktest;
namespace twoprocess = ::zb::rpctesting::twoprocess;
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// The run's secret, known here under a second protocol name as well.
const loopbacktest::TempSecret& Secret() {
  // The static initializer runs on the first call only, so the second registration happens once
  // however many tests ask. What comes back is the same object that twoprocess::Secret() returns.
  static const loopbacktest::TempSecret& s = []() -> const loopbacktest::TempSecret& {
    const loopbacktest::TempSecret& p = twoprocess::Secret();
    loopbacktest::Register(p.secret, "local_cookie_auth");
    return p;
  }();
  return s;
}

// A server process whose arguments pass through Registered on their way to the base constructor.
// That detour changes nothing in them; it makes Secret() run before serverProcess is constructed,
// so the secret is registered before the server exists.
struct testServer : twoprocess::serverProcess {
  explicit testServer(std::vector<std::string> args) : serverProcess(Registered(std::move(args))) {}
  static std::vector<std::string> Registered(std::vector<std::string> args) {
    Secret();
    return args;
  }
  // The server's counters line.
  std::string Stats() { return Ask("stats"); }
};

// One address's connection records; Dial dials them.
std::unique_ptr<twoprocess::dialedConn> Prepare(const std::string& addr,
                                                const std::string& security = "") {
  // Registering here as well covers dials made without a testServer, such as those to a bare
  // listener. Tests that must change nc or cc before the handshake call this and then run dial()
  // themselves.
  Secret();
  return std::make_unique<twoprocess::dialedConn>(addr, security);
}

std::unique_ptr<twoprocess::dialedConn> Dial(const std::string& addr,
                                             const std::string& security = "") {
  // The outcome is left in the returned object: st is set on failure, and c holds the connection
  // on success.
  auto d = Prepare(addr, security);
  d->Dial();
  return d;
}

// Accepts one connection and gives what the client wrote up to the end of
// its upgrade request.
std::string RequestBytes(const std::string& security) {
  // The listener plays a server that reads the request and hangs up without a reply. It runs on
  // its own thread because Dial blocks this one until the close arrives.
  auto l = platform::ListenLoopback();
  std::string got;
  std::thread server([&] {
    auto s = (*l)->Accept();
    if (!s.ok()) return;
    char buf[512];
    // The request may arrive in several pieces, so the blank line that ends it is searched for in
    // everything gathered so far, not just in the latest read.
    while (got.find("\n\n") == std::string::npos) {
      platform::IOResult r = (*s)->Read(buf, sizeof buf);
      if (r.err) break;
      got.append(buf, r.n);
    }
    (*s)->Close();
  });
  auto d = Dial((*l)->Addr().String(), security);
  // The thread writes got, so it must be joined before the string is read here.
  server.join();
  EXPECT_TRUE(d->st);  // the listener never answers
  return got;
}

// The flag decides which version the client offers: 1.9 while it is true, 1.7 while it is false.
// The test puts it back to true before the last case, which also keeps later tests on 1.9. Naming
// a security protocol adds two header lines before the blank line.
TEST(DialUpgradeTest, RequestBytes) {
  EXPECT_EQ(RequestBytes(""),
            "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Zunderby-RpcProtocolVersion: 1.9\n\n");
  rpc_opt_in_client_connection_failure_status->store(false);
  EXPECT_EQ(RequestBytes(""),
            "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Zunderby-RpcProtocolVersion: 1.7\n\n");
  rpc_opt_in_client_connection_failure_status->store(true);
  Secret();
  EXPECT_EQ(RequestBytes("loopback_test"),
            "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Zunderby-RpcProtocolVersion: 1.9\n"
            "X-Zunderby-SecurityProtocol: loopback_test\nX-Zunderby-SecurityVersion: 1\n\n");
}

TEST(DialUpgradeTest, SettledVersions) {
  // The number is the minor version alone: -wire=7 makes the server settle on 1.7, and protocol()
  // then returns 7. All three lie within the range from 1.4 to the offered 1.9.
  for (int wire : {4, 7, 9}) {
    testServer srv({"-wire=" + std::to_string(wire)});
    auto d = Dial(srv.addr);
    ASSERT_FALSE(d->st) << wire << ": " << d->Text();
    EXPECT_EQ(d->c->protocol(), wire);
    // At 1.4 the dial does not wait for the server to have read them.
    EXPECT_EQ(srv.WaitCount("type3", 1), 1);
  }
}

// The minor version is compared as a whole number, not as a decimal fraction: 1.10 means ten and
// is above the offered nine, while 1.3 is below four. Texts that give no usable 1.x version, such
// as 2.5 or 1x5, get the short message without an interpretation. The 20480 bytes of padding
// exceed the 16384-byte limit on the header block.
TEST(DialUpgradeTest, ReplyFailures) {
  const std::string h = "X-Zunderby-Rpcprotocolversion";
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"-version=1.3"}, "bad " + h + ": \"1.3\" interpreted as 1.3 below minimum of 1.4"},
      {{"-version=1.10"},
       "bad " + h + ": \"1.10\" interpreted as 1.10 larger than sent version 1.9"},
      {{"-version=2.5"}, "bad " + h + ": \"2.5\""},
      {{"-version=1."}, "bad " + h + ": \"1.\""},
      {{"-version=1x5"}, "bad " + h + ": \"1x5\""},
      {{"-raw=SSH-2.0-OpenSSH\\r\\n"}, "invalid server response: not Plinket, or ancient Plinket"},
      // HTTP-looking, but no status.
      {{"-raw=HTTP/1.0\\n\\n"},
       "reading server HTTP response: malformed HTTP response \"HTTP/1.0\""},
      {{"-status=403 Forbidden"}, "server rejected connection: 403 Forbidden"},
      {{"-pad=20480"}, "reading server HTTP response: header block larger than 16384 bytes"},
  };
  // Each case needs a server of its own, because the faulty reply is chosen by its command line.
  // Every one of these failures must map to kUnreachable and leave no connection behind.
  for (const Case& c : cases) {
    testServer srv(c.args);
    auto d = Dial(srv.addr);
    ASSERT_TRUE(d->st) << c.args[0];
    EXPECT_EQ(d->st->code, rpcstatus::kUnreachable) << c.args[0];
    EXPECT_EQ(d->st->msg, c.text) << c.args[0];
    EXPECT_EQ(d->c, nullptr);
  }
}

// The test server's side of the upgrade: an offer that is malformed or
// below the lowest version is refused, never answered with itself.
TEST(DialUpgradeTest, TheServerRefusesBadOffers) {
  // One server handles all four offers, each over a new connection, so a refusal must not stop it
  // from answering the next client.
  testServer srv({});
  struct Case {
    std::string offer;
    std::string want;  // the start of the answer
  } cases[] = {
      {"1.9", "HTTP/1.0 200 OK\r\nX-Zunderby-RpcProtocolVersion: 1.9\r\n"},
      {"1.4", "HTTP/1.0 200 OK\r\nX-Zunderby-RpcProtocolVersion: 1.4\r\n"},
      {"1.3", "HTTP/1.0 400 Bad Request\r\n"},
      {"1.+9", "HTTP/1.0 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer);
    auto s = platform::DialNet("tcp", srv.addr, seconds(5));
    ASSERT_TRUE(s.ok()) << s.error().message();
    (*s)->SetDeadline(std::chrono::steady_clock::now() + seconds(20));
    // The request is written by hand to a plain socket, so an offer such as 1.+9 reaches the
    // server exactly as typed.
    const std::string req =
        "GET /___rPc_sWiTcH___ HTTP/1.0\nX-Zunderby-RpcProtocolVersion: " + c.offer + "\n\n";
    (*s)->Write(req.data(), req.size());
    std::string got;
    char buf[256];
    // Reading stops once there are enough bytes to compare with the expected start. If the server
    // closes early, got stays shorter than want and the comparison below fails.
    while (got.size() < c.want.size()) {
      platform::IOResult r = (*s)->Read(buf, sizeof buf);
      if (r.err) break;
      got.append(buf, r.n);
    }
    (*s)->Close();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
}

// After the reply the client goes on to read the server's options from the same stream. Body bytes
// left unread would be taken for the start of that frame and the dial would fail.
TEST(DialUpgradeTest, BodyIsSkippedAndTheNextFrameReadable) {
  testServer srv({"-body=7"});
  auto d = Dial(srv.addr);
  EXPECT_FALSE(d->st) << d->Text();
}

// The server reports how the client's options message reached it, and want is its verdict. The
// loopback_test protocol both signs and encrypts at 1.7 and 1.9, local_cookie_auth only signs, and
// without a protocol the options travel bare.
TEST(DialSecurityTest, OptionsTravelProtected) {
  struct Case {
    std::string protocol;
    int wire;
    std::string want;
  } cases[] = {
      {"loopback_test", 9, "signed=true encrypted=true"},
      {"loopback_test", 7, "signed=true encrypted=true"},
      {"local_cookie_auth", 9, "signed=true encrypted=false"},
      {"", 9, "signed=false encrypted=false"},
  };
  for (const Case& c : cases) {
    testServer srv({"-wire=" + std::to_string(c.wire)});
    auto d = Dial(srv.addr, c.protocol);
    ASSERT_FALSE(d->st) << c.protocol << " " << c.wire << ": " << d->Text();
    // The counters can be read without polling: at 1.7 and 1.9 the dial has waited for the
    // server's options, unlike at 1.4, where the client may return before its own were read.
    const std::string stats = srv.Stats();
    EXPECT_THAT(stats, HasSubstr("type=3 id=0 hasid=true pv=3 " + c.want)) << stats;
    EXPECT_THAT(stats, HasSubstr("health_check_version:4"));
    EXPECT_THAT(stats, HasSubstr("max_format:2"));
    EXPECT_THAT(stats, HasSubstr("fdd:20 "));
    EXPECT_THAT(stats, HasSubstr("send_response_extensions_on_abort:true"));
    // Without a security protocol there is no authentication, so the peer's user and the handshake
    // count are checked only when one was named.
    if (!c.protocol.empty()) {
      EXPECT_EQ(d->c->authInfo->RemotePeer().User, "test-server");
      EXPECT_EQ(srv.Count("handshakes"), 1);
    }
  }
}

// The code tells the kinds of refusal apart: kServerError for options that came without the needed
// protection, kInsufficientSecurity for a server user outside the allowed set, and kUnreachable
// for a wire version too old to sign options.
TEST(DialSecurityTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> allowed;
    rpcstatus::Code code;
    std::string text;  // %s: the address
  } cases[] = {
      {{"-unsigned"}, {}, rpcstatus::kServerError, "server %s: secure channel options unprotected"},
      {{"-clear", "-sensitive", "-label=x"},
       {},
       rpcstatus::kServerError,
       "sensitive options from server %s unencrypted"},
      {{},
       {"someone-else"},
       rpcstatus::kInsufficientSecurity,
       "authenticated server user test-server not in whitelist"},
      // An older version in the unauthenticated reply would turn off the
      // signing of channel options.
      {{"-wire=6"},
       {},
       rpcstatus::kUnreachable,
       "server %s answered wire protocol 1.6, below 1.7, the first that signs channel options, "
       "with security protocol loopback_test named"},
      {{"-wire=4"},
       {},
       rpcstatus::kUnreachable,
       "server %s answered wire protocol 1.4, below 1.7, the first that signs channel options, "
       "with security protocol loopback_test named"},
  };
  for (const Case& c : cases) {
    testServer srv(c.args);
    // The allowed users must be in place before the handshake compares them, so this prepares the
    // records first and calls dial() directly. An empty set in the table leaves cc as Prepare made
    // it.
    auto d = Prepare(srv.addr, "loopback_test");
    if (!c.allowed.empty()) d->cc->allowedServerUsers = c.allowed;
    std::tie(d->c, d->st) = d->nc->dial();
    ASSERT_TRUE(d->st);
    EXPECT_EQ(d->st->code, c.code);
    // Only texts with a placeholder go through the formatter; the others are compared as they
    // stand.
    const bool named = c.text.find("%s") != std::string::npos;
    EXPECT_EQ(d->st->msg, named ? platform::Sprintf(c.text, srv.addr) : c.text);
  }
  // Sensitive options that were encrypted are fine.
  testServer srv({"-sensitive", "-label=x"});
  EXPECT_FALSE(Dial(srv.addr, "loopback_test")->st);
}

TEST(DialSecurityTest, UnregisteredProtocolFailsUnreachableWithAnErrorLine) {
  testServer srv({});
  testutil::LogCapture logs;
  auto d = Dial(srv.addr, "nosuch");
  ASSERT_TRUE(d->st);
  EXPECT_EQ(d->st->code, rpcstatus::kUnreachable);
  // The message is the refusal's whole text.
  EXPECT_EQ(d->st->msg, status::Err(Canned().statusSecurityRequired).message());
  EXPECT_THAT(logs.Matching("connection to 127.0.0.1: "), ::testing::SizeIs(1));
  // The first character of a log line is its severity letter, so this checks that the line was
  // logged as an error.
  EXPECT_EQ(logs.Matching("connection to 127.0.0.1: ")[0].substr(0, 1), "E");
}

// The server answers the client's authentication with a failure status. The dial must fail, and
// the status must also be kept in the address's record, where the flag and the decoded message are
// both set.
TEST(DialSecurityTest, FailureStatusInsteadOfTheHandshakeIsRecorded) {
  testServer srv({"-authcfs", "-backoffms=2700"});
  auto d = Dial(srv.addr, "loopback_test");
  ASSERT_TRUE(d->st);
  EXPECT_EQ(d->st->msg, "received ConnectionFailureStatus instead of auth packet");
  EXPECT_TRUE(d->info->isConnectionFailureStatus);
  ASSERT_TRUE(d->info->connectionFailureStatus);
  // A backoff of 2700 ms is 2 whole seconds and a remainder of 700 ms; only the seconds part is
  // compared.
  EXPECT_EQ(d->info->connectionFailureStatus->backoff().seconds(), 2);
}

// A version is offered only if it is listed, has an entry and its entry reports itself enabled.
// Version 1 of quarn also needs the flag, which is why it is missing at first although its entry
// says yes.
TEST(DialSecurityTest, QuarnVersionOneOnlyWhenEnabled) {
  auto on = [] { return true; };
  // These hooks replace entries by protocol name and version, and the test talks to no server: it
  // calls the header helpers directly.
  testhook::SetSecurityProtocolVersions("quarn", {1, 2});
  testhook::SetSecurityFuncs({"quarn", 1}, {nullptr, [] { return "q1"; }, on});
  testhook::SetSecurityFuncs({"quarn", 2}, {nullptr, [] { return ""; }, on});
  testhook::SetSecurityProtocolVersions("other", {1, 2, 3});
  testhook::SetSecurityFuncs({"other", 1}, {nullptr, [] { return "a"; }, on});
  testhook::SetSecurityFuncs({"other", 3}, {nullptr, [] { return "c"; }, [] { return false; }});
  EXPECT_EQ(securityVersionHeader("quarn"), "2");
  rpc_client_enable_quarn1->store(true);
  EXPECT_EQ(securityVersionHeader("quarn"), "1 2");
  rpc_client_enable_quarn1->store(false);
  // Version 2 has no entry and 3 is disabled.
  EXPECT_EQ(securityVersionHeader("other"), "1");
  // The information text is version 1's even though the flag is off again and the version header
  // leaves version 1 out.
  EXPECT_EQ(securityInfo("quarn"), "q1");
  // An unknown protocol gives an empty list, not a failure.
  EXPECT_EQ(availableSecurityVersions("nosuch"), std::vector<uint32_t>{});
}

TEST(DialOptionsTest, ServerOptionsAreApplied) {
  {
    // Version 4 does not wait: this server never sends options.
    testServer srv({"-wire=4", "-options=none"});
    EXPECT_FALSE(Dial(srv.addr)->st);
  }
  {
    // Here the failure status takes the place of the server's options, after the upgrade
    // succeeded. It is recorded in the same fields as one sent during authentication, but the dial
    // ends with kServerError.
    testServer srv({"-options=cfs", "-backoffms=2700"});
    auto d = Dial(srv.addr);
    ASSERT_TRUE(d->st);
    EXPECT_EQ(d->st->code, rpcstatus::kServerError);
    EXPECT_EQ(d->st->msg, "received CONNECTION_FAILURE_STATUS while awaiting server options");
    EXPECT_TRUE(d->info->isConnectionFailureStatus);
    ASSERT_TRUE(d->info->connectionFailureStatus);
    EXPECT_EQ(d->info->connectionFailureStatus->reason().message(), "too many connections");
  }
  {
    // A well-formed frame of another type is an error that names the type, in contrast to options
    // that cannot be decoded, which are passed over.
    testServer srv({"-options=other"});
    auto d = Dial(srv.addr);
    ASSERT_TRUE(d->st);
    EXPECT_EQ(d->st->msg, "received HEALTH_CHECK_RESPONSE while awaiting server options");
  }
  {
    // Undecodable options are ignored.
    testServer srv({"-options=garbage"});
    EXPECT_FALSE(Dial(srv.addr)->st);
  }
  {
    testServer srv({"-options=close"});
    auto d = Dial(srv.addr);
    ASSERT_TRUE(d->st);
    // Only the part before the read error is compared, since the rest depends on how the closed
    // connection shows itself.
    EXPECT_THAT(d->st->msg, HasSubstr("reading channel options from server " + srv.addr + ": "));
  }
}

// Each block reads a different part of the server's options back from where the client stores it:
// the connection, the channel's record of the address, or the connection monitor.
TEST(DialOptionsTest, SequenceStreamingLameDuckAndLabel) {
  {
    testServer srv({"-seq=5", "-repeat", "-streaming=absent"});
    auto d = Dial(srv.addr);
    ASSERT_FALSE(d->st) << d->Text();
    // The streaming settings switch on flow control by being present at all. Absent leaves it off
    // here, while the empty message in the next block turns it on.
    EXPECT_FALSE(d->c->allowFlowControl);
    // The second frame repeats sequence number 5 and announces lame duck:
    // ignored whole.
    EXPECT_FALSE(d->nc->awaitServerOptions(d->c.get()));
    // The repeated frame is dropped before its contents are applied, so the lame duck notice has
    // no effect and the last sequence number stays 5.
    EXPECT_FALSE(d->nc->lameduck);
    EXPECT_EQ(d->c->recvSeq, 5);
  }
  {
    testServer srv({"-streaming=empty"});
    auto d = Dial(srv.addr);
    ASSERT_FALSE(d->st);
    EXPECT_TRUE(d->c->allowFlowControl);
  }
  {
    testServer srv({"-lameduck", "-label=/hns/far/end"});
    auto d = Prepare(srv.addr);
    std::tie(d->c, d->st) = d->nc->dial();
    ASSERT_FALSE(d->st);
    EXPECT_TRUE(d->nc->lameduck);
    // The change reached the channel's entry of the address.
    EXPECT_TRUE(d->info->lameduck);
    // The label the server sent is stored on the connection's monitor entry, from which
    // RemoteLabel reads it.
    EXPECT_EQ(netmon::RemoteLabel(d->c->netmonEntry), "/hns/far/end");
    // The channel page shows the label and the addresses of the record.
    platform::RecordingResponseWriter w;
    rpcstats::DefaultManager()->RenderStatusTable(
        w, platform::NewHttpRequest("GET", "/rpcz/client"), "client", true);
    EXPECT_THAT(w.body(), HasSubstr("/hns/far/end"));
    EXPECT_THAT(w.body(), HasSubstr(srv.addr));
  }
}

// What the server sends after the handshake, as the next frame shows it.
TEST(DialOptionsTest, LaterAnnouncementsAndFaults) {
  {
    // The dial itself consumes only the server's options. No reader runs on this connection
    // afterwards, so the notice stays unread, and lameduck false, until the test pulls the next
    // frame with awaitServerOptions.
    testServer srv({"-after=lameduck"});
    auto d = Dial(srv.addr);
    ASSERT_FALSE(d->st) << d->Text();
    EXPECT_FALSE(d->nc->lameduck);
    EXPECT_FALSE(d->nc->awaitServerOptions(d->c.get()));
    EXPECT_TRUE(d->nc->lameduck);
  }
  {
    // The dial has already succeeded when this status arrives. The same function reads it, so the
    // message is the one a failure during the dial would give.
    testServer srv({"-after=cfs"});
    auto d = Dial(srv.addr);
    ASSERT_FALSE(d->st);
    auto st = d->nc->awaitServerOptions(d->c.get());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->msg, "received CONNECTION_FAILURE_STATUS while awaiting server options");
  }
  {
    // A probe's answer with a damaged byte fails its checks.
    testServer srv({"-after=flip"});
    auto d = Dial(srv.addr);
    ASSERT_FALSE(d->st);
    // With no reader thread and no health checker started, the probe is sent by hand and its
    // answer is read on this thread. startReadRPC begins the frame, and its results are handed on
    // to finishReadRPC, which reports the damage.
    d->c->sendHealthCheck(RPC_Request::HEALTH_CHECK_REQUEST);
    RPC_Response hdr;
    readRPCReq r = startReadRPC(d->c.get(), &hdr);
    auto [m, err] = finishReadRPC(d->c.get(), &hdr, r.msg, r.n, r.err);
    EXPECT_TRUE(err);
    // A message returned without an error belongs to the caller and has to be freed.
    if (!err) msgfree(m);
  }
  {
    // An answered probe, for comparison.
    testServer srv({});
    auto d = Dial(srv.addr);
    ASSERT_FALSE(d->st);
    d->c->sendHealthCheck(RPC_Request::HEALTH_CHECK_REQUEST);
    RPC_Response hdr;
    readRPCReq r = startReadRPC(d->c.get(), &hdr);
    auto [m, err] = finishReadRPC(d->c.get(), &hdr, r.msg, r.n, r.err);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(hdr.type(), RPC_Request::HEALTH_CHECK_RESPONSE);
    msgfree(m);
    EXPECT_EQ(srv.WaitCount("type5", 1), 1);
  }
}

// Reads and drops frames until the connection ends.
void ReadFrames(conn* c) {
  // The loop has no exit but a read error. Callers stop it by closing the connection from another
  // thread and then joining.
  for (;;) {
    RPC_Response hdr;
    readRPCReq r = startReadRPC(c, &hdr);
    auto [m, err] = finishReadRPC(c, &hdr, r.msg, r.n, r.err);
    if (err) return;
    msgfree(m);
  }
}

TEST(DialHealthTest, ProbesReachTheServerAndSilenceEndsTheConnection) {
  {
    // Version 5 with 2 s: a probe goes out, is answered, and at its 10 s
    // timeout the answer counts, so the connection stays up and probes
    // again.
    testServer srv({"-hasfdd", "-fddms=2000", "-hcv=5"});
    auto d = Dial(srv.addr);
    ASSERT_FALSE(d->st) << d->Text();
    // Atomic because the checker's callback may set it from another thread while this one polls.
    std::atomic<bool> dead{false};
    d->c->healthChecker.Start(d->c.get(), [&] { dead = true; });
    std::thread reader(ReadFrames, d->c.get());
    // Up to 160 waits of 100 ms give 16 s, enough for the first probe to reach its 10 s timeout
    // and a second one to follow. Seeing two shows that the first timeout did not end the
    // connection.
    for (int i = 0; i < 160 && srv.Count("type5") < 2; ++i)
      std::this_thread::sleep_for(milliseconds(100));
    EXPECT_GE(srv.Count("type5"), 2);
    EXPECT_FALSE(dead.load());
    // Closing comes before the join because ReadFrames returns only when a read fails.
    d->c->close();
    reader.join();
  }
  {
    // Version 4 with 2 s against a server that sends nothing: keep-alives
    // go out, and the connection is declared dead.
    testServer srv({"-hasfdd", "-fddms=2000", "-hcv=4", "-after=silent"});
    auto d = Dial(srv.addr);
    ASSERT_FALSE(d->st);
    std::atomic<bool> dead{false};
    // The callback captures its own copy of this handle, so it can reach the connection without
    // going through d. Closing the underlying stream there is what makes the reader's pending read
    // fail and lets it finish.
    auto c = d->c;
    d->c->healthChecker.Start(c.get(), [&dead, c] {
      dead = true;
      c->rw->Close();
    });
    std::thread reader(ReadFrames, c.get());
    // The limit is 80 waits of 100 ms, or 8 s, against a failure detection time of 2 s.
    for (int i = 0; i < 80 && !dead.load(); ++i) std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(dead.load());
    reader.join();
    ASSERT_TRUE(c->healthChecker.Status());
    // The 2s comes from -fddms=2000. The text after "last read" varies from run to run, so the
    // match stops there.
    EXPECT_THAT(c->healthChecker.Status()->msg,
                HasSubstr("RPC connection timed out: FDD 2s, last read "));
    EXPECT_GE(srv.WaitCount("type1", 1), 1);
  }
}

TEST(DialStepsTest, DialErrorRunsTheConnectErrorHooks) {
  // Opening a listener and dropping it at once yields a loopback address on which nothing listens,
  // so the connect is refused immediately instead of timing out.
  auto l = platform::ListenLoopback();
  const std::string addr = (*l)->Addr().String();
  l->reset();
  // The hook stays registered after this test returns, so the vector it appends to is static and
  // never freed.
  static std::vector<std::string>* seen = new std::vector<std::string>;
  static bool registered = false;
  if (!registered) {
    RegisterConnectErrorHook([](const rpctypes::NetAddr& a) { seen->push_back(a.String()); });
    registered = true;
  }
  auto d = Dial(addr);
  ASSERT_TRUE(d->st);
  EXPECT_EQ(d->st->code, rpcstatus::kUnreachable);
  EXPECT_EQ(d->st->msg, "dial tcp " + addr + ": connect: connection refused");
  // The hook must have run once, with the address that was dialed.
  EXPECT_EQ(*seen, std::vector<std::string>{addr});
}

TEST(DialStepsTest, TestPointTimeoutAndHold) {
  {
    testServer srv({"-options=stall"});
    testutil::LogCapture logs;
    // The server stalls instead of sending its options, so only this shortened timeout can end the
    // dial.
    testpoints::ClientDial().SetTimeout(milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    auto d = Dial(srv.addr);
    // Zero takes the override away. This happens right after the dial, ahead of the checks, so a
    // failing assertion cannot leave later tests with a 300 ms limit.
    testpoints::ClientDial().SetTimeout(platform::Duration::zero());
    ASSERT_TRUE(d->st);
    // The bound of 3 s is far above 300 ms but below the ordinary 10 s, so it fails if the
    // override was not used. Replaced() shows that ordinary value as the one set aside.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(3));
    EXPECT_THAT(d->st->msg, HasSubstr("i/o timeout"));
    EXPECT_THAT(logs.Matching("client handshakeTimeout = 300ms"), ::testing::SizeIs(1));
    EXPECT_EQ(testpoints::ClientDial().Replaced().back(), seconds(10));
  }
  {
    testServer srv({});
    testutil::LogCapture logs;
    auto hold = platform::make_chan<bool>();
    // While this channel is installed the dial blocks at the test point until a value is received.
    // The dial therefore needs its own thread, and the log lines before and after show where it
    // stands.
    testpoints::ClientDial().SetChan(hold);
    std::unique_ptr<twoprocess::dialedConn> d;
    std::thread t([&] { d = Dial(srv.addr); });
    // Polls for up to 2 s (100 waits of 20 ms) until the dial reports that it has reached the test
    // point.
    for (int i = 0; i < 100 && logs.Matching("before testpoints.ClientDial").empty(); ++i) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_THAT(logs.Matching("before testpoints.ClientDial"), ::testing::SizeIs(1));
    EXPECT_THAT(logs.Matching("after testpoints.ClientDial"), ::testing::IsEmpty());
    EXPECT_EQ(srv.Count("type3"), 0);  // still held before its handshake
    hold->Send(true);
    // The thread assigns d, so it is read only after the join.
    t.join();
    ASSERT_FALSE(d->st) << d->Text();
    EXPECT_THAT(logs.Matching("after testpoints.ClientDial"), ::testing::SizeIs(1));
  }
}

TEST(DialStepsTest, TheDialledConnection) {
  testServer srv({});
  // The channel settings below must be in place before dial() runs, hence Prepare and not Dial.
  auto d = Prepare(srv.addr);
  d->cc->allowPSP = true;  // no PSP support is installed: the dial goes on
  d->cc->qos = netqos::AF1;
  std::tie(d->c, d->st) = d->nc->dial();
  ASSERT_FALSE(d->st) << d->Text();
  EXPECT_EQ(d->nc->pspClientData, nullptr);
  // The class is what the peer's packets carry, not what the channel asked
  // for (nothing marks loopback packets here).
  EXPECT_EQ(d->c->effectiveQOS, netqos::ReceivedQOS(d->c->socketConn()).value());
  EXPECT_NE(d->c->effectiveQOS, netqos::AF1.value());
  // The activity stamps are whole seconds.
  const healthState hs = d->c->healthCheckState();
  EXPECT_EQ(hs.LastRead.time_since_epoch() % seconds(1), platform::Duration::zero());
  EXPECT_EQ(hs.LastWrite.time_since_epoch() % seconds(1), platform::Duration::zero());
  // Cutting the stamp to whole seconds can make it almost a second old at once, so up to 2 s is
  // accepted.
  EXPECT_LE(std::chrono::system_clock::now() - hs.LastRead, seconds(2));
  const std::string s = d->c->String();
  // Searching backwards from position 0 matches only at the start, so this is a prefix test. The
  // remote address is expected twice.
  EXPECT_EQ(s.rfind("rpc.conn(client, " + srv.addr + ", " + srv.addr + " @", 0), 0u) << s;
  EXPECT_EQ(s.back(), ')');

  // The kernel's TCP information, with the congestion control's name.
  d->nc->conn = d->c;
  auto info = d->nc->listenTCP();
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->Congestion.empty());
  EXPECT_EQ(info->State, 1);  // established

  // Listed in the connection monitor as a client until it closes.
  auto listed = [&] {
    for (const auto& e : netmon::Process().Active()) {
      if (e == d->c->netmonEntry) return e->Mode == netmon::ModeClient;
    }
    return false;
  };
  EXPECT_TRUE(listed());
  d->c->close();
  EXPECT_FALSE(listed());
}

TEST(DialStepsTest, VerboseLogsHoldNoHandshakeBytes) {
  testServer srv({});
  ASSERT_FALSE(flag::Set("v", "3"));
  testutil::LogCapture logs;
  auto d = Dial(srv.addr, "loopback_test");
  // Verbosity is a process-wide setting, so it goes back to 0 right after the dial, before an
  // assertion can leave the test early.
  ASSERT_FALSE(flag::Set("v", "0"));
  ASSERT_FALSE(d->st) << d->Text();
  auto lines = logs.Matching(": Read = ");
  auto writes = logs.Matching(": Write = ");
  // Without these two checks the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(lines.empty());
  ASSERT_FALSE(writes.empty());
  lines.insert(lines.end(), writes.begin(), writes.end());
  for (const std::string& l : lines) {
    // "<local>-><remote>: Write = <n>, <error>" and nothing else.
    EXPECT_THAT(l, ::testing::MatchesRegex(".* (Read|Write) = [0-9]+, [^\"]*")) << l;
    // The upgrade request carries the protocol's name in a header, so the name would show up here
    // if written bytes were logged. The pattern above also rules out quoted data after the count.
    EXPECT_THAT(l, ::testing::Not(HasSubstr("loopback_test"))) << l;
  }
}

}  // namespace
}  // namespace zb::rpc
