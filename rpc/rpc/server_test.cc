/*
 * Checks the trampoline range flag, the sending of server responses, cancelling, and the inbound
 * view of a call, all within one process and without a socket. ServerCall builds a call by hand,
 * and a test gives it a connection by pointing it at a fakeConn. sendResponse then reaches that
 * fake through the installed serverConnOps, and the test reads the recorded frames back. The
 * operations, the duplicate cache and the call hooks are shared by the whole process, so tests
 * that need the fake install it first, and those that use the cache take keys of their own.
 */
#include "rpc/rpc/server.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <memory>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "env/ipaddress/ipaddress.h"
#include "net/rpc/rpc.pb.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/hooks.h"
#include "rpc/rpc/rpc.h"
#include "rpc/schema/status.h"

namespace zb::rpc {
namespace {

// Compared both with the flag's default text and with what String() rebuilds from the parsed list,
// so it has to stay in the form String() prints: masked bases, no spaces, the same order.
constexpr char kDefaultRanges[] =
    "198.18.0.0/21,198.18.8.0/22,198.18.12.0/23,198.19.0.0/21,198.19.8.0/22,2001:db8::/48";

TEST(TrampolineRange, DeclaredWithTheSixDefaultNetworks) {
  flag::Flag* f = flag::Lookup("rpc_trampoline_ip_range");
  ASSERT_NE(f, nullptr);
  // The flag and TrampolineIPRange() must share one object; with two, setting the flag would not
  // change the list the accessor hands out.
  EXPECT_EQ(f->value.get(), TrampolineIPRange());
  EXPECT_EQ(f->def_value, kDefaultRanges);
  EXPECT_EQ(TrampolineIPRange()->String(), kDefaultRanges);
  // rfind with position 0 is a prefix test, so the rest of the usage text can change freely.
  EXPECT_EQ(f->usage.rfind("Comma-separated IP ranges trusted to proxy incoming connections. ", 0),
            0u)
      << f->usage;
  EXPECT_FALSE(TrampolineIPRange()->Get().has_value());
}

TEST(TrampolineRange, FailedSetKeepsThePreviousList) {
  struct Case {
    const char* text;
    const char* err;
  };
  // An empty text counts as one empty piece, and a trailing comma adds an empty piece after the
  // good one; both are errors. The message quotes the failing piece, not the whole list. In the
  // first and third cases a valid network comes before the bad piece, which would show up in
  // String() if Set stored pieces as it parsed them.
  const Case cases[] = {
      {"10.0.0.0/8,bogus", "invalid CIDR address: bogus"},
      {"", "invalid CIDR address: "},
      {"10.0.0.0/8,", "invalid CIDR address: "},
      {"10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33"},
      {"10.0.0.1", "invalid CIDR address: 10.0.0.1"},
  };
  for (const Case& c : cases) {
    cidrFlag f;
    ASSERT_FALSE(f.Set("192.0.2.0/24"));
    platform::Error err = f.Set(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(f.String(), "192.0.2.0/24") << c.text;
  }
}

TEST(TrampolineRange, SetMasksAndContains) {
  cidrFlag f;
  EXPECT_EQ(f.String(), "");
  ASSERT_FALSE(f.Set("10.1.2.3/8,2001:db8:1::5/48"));
  EXPECT_EQ(f.String(), "10.0.0.0/8,2001:db8:1::/48");
  cidrFlag mapped;  // a 128-bit prefix over a mapped address reads back as written
  ASSERT_FALSE(mapped.Set("::ffff:10.0.0.0/104"));
  EXPECT_EQ(mapped.String(), "::ffff:10.0.0.0/104");
  EXPECT_FALSE(mapped.Set(mapped.String()));
  struct Case {
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"10.255.0.1", true},       {"11.0.0.1", false},      {"::ffff:10.0.0.9", true},
      {"2001:db8:1:ff::1", true}, {"2001:db8:2::1", false}, {"::1", false},
  };
  for (const Case& c : cases) {
    auto ip = ipaddress::ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(f.Contains(*ip), c.in) << c.ip;
  }
  auto v4 = ipaddress::To4(*ipaddress::ParseIP("10.0.0.1"));
  EXPECT_TRUE(f.Contains(*v4));  // the 4-byte form too
}

// ---- server calls

status::StatusPtr St(const status::SpacePtr& space, int64_t code, std::string msg = "") {
  return std::make_shared<status::Status>(space, code, std::move(msg));
}

// A call with fixed identity and no connection. The id 0xab and the method "/S.M" are what later
// tests expect in frames and in the view's text, so changing them here breaks those checks.
CallRef ServerCall() {
  auto c = std::make_shared<Call>();
  c->ClientInit(nullptr, platform::Background());
  c->service = "S";
  c->methodName = "M";
  c->id = 0xab;
  c->req = std::make_shared<::RPC_Request>();
  c->req->set_method("/S.M");
  return c;
}

TEST(SendResponse, WithoutConnectionTheCallNeedsInitialization) {
  CallRef c = ServerCall();
  // start answers run for a key it has not seen and leaves a pending entry, which sendResponse has
  // to finish even when it fails. The address and number differ from those in
  // ReusableResultIsKeptForReplays because the cache outlives each test.
  auto [a, dup, w_dup] = DupCache().start(dupKey{"ip:192.0.2.9", "/S.M", 1});
  ASSERT_EQ(a, dupCache::startAction::run);
  auto [m, err] =
      c->sendResponse(dup, std::string_view("pay"), platform::Duration(0), true, nullptr);
  EXPECT_EQ(m, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "RPC::SERVER_ERROR: RPC Call structure needs initialization");
  ASSERT_TRUE(c->status);
  EXPECT_EQ(c->status->code, rpcstatus::kServerError);
  // The pending duplicate entry was finished with that status: discarded.
  EXPECT_FALSE(DupCache().holds(dupKey{"ip:192.0.2.9", "/S.M", 1}));
}

// A connection's side of sendResponse that keeps what it was asked to write.
struct fakeConn {
  // The header is stored by value, so a test can inspect it after sendResponse has returned.
  struct frame {
    ::RPC_Response h;
    bool hasPayload = false;
  };
  // Tests that do not look at the protocol version set this up front, as if an earlier response
  // had carried it.
  bool versionSent = false;
  // Holds for one write: writeRPC clears it, so the next frame goes through.
  bool failNextWrite = false;
  // Stays set, but affects frames with a payload alone, so the payload-free frame that reports the
  // failure can still be written.
  bool failEncode = false;
  std::vector<frame> frames;

  // The conn pointer is just a handle that the operations turn back into the fakeConn it came
  // from. No conn object exists behind it, so code under test must reach the connection through
  // the operations and never through a member of conn.
  static fakeConn* of(conn* c) { return reinterpret_cast<fakeConn*>(c); }
  conn* asConn() { return reinterpret_cast<conn*>(this); }
};

// The lambdas capture nothing and keep their state in the fakeConn they are given, so one
// installation serves each test's own connection and repeated calls can return early.
void InstallFakeConnOps() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  serverConnOps ops;
  ops.takeVersionUnsent = [](conn* c) {
    bool first = !fakeConn::of(c)->versionSent;
    fakeConn::of(c)->versionSent = true;
    return first;
  };
  ops.sendResponseExtensionsOnAbortedStream = [](conn*) { return true; };
  ops.writeRPC = [](conn* c, Message*, ::RPC_Response* h, const google::protobuf::Message* v,
                    std::optional<std::string_view> pay, const Call&, bool copy) {
    fakeConn* f = fakeConn::of(c);
    responseWrite r;
    bool hasPayload = v != nullptr || pay.has_value();
    // Nothing is recorded here, matching the rule that encodeFailed means no byte was written.
    if (f->failEncode && hasPayload) {
      r.encodeFailed = true;
      r.st = St(rpcstatus::RPCSpace(), rpcstatus::kServerError, "encoding failed");
      return r;
    }
    // Recorded before the failure check, so a frame whose write fails still appears in frames and
    // its sequence number can be checked.
    f->frames.push_back({*h, hasPayload});
    if (f->failNextWrite) {
      f->failNextWrite = false;
      r.st = St(rpcstatus::RPCSpace(), rpcstatus::kUnreachable, "write failed");
      return r;
    }
    // An arbitrary fixed size, which OnAConnection expects again in RespLen and wireOutBytes.
    r.n = 100;
    if (copy && pay) r.payCopy = std::string(*pay);
    return r;
  };
  ops.String = [](conn*) { return std::string("fakeConn"); };
  ops.LocalAddr = [](conn*) {
    return std::optional<rpctypes::NetAddr>(
        rpctypes::NetAddr{"tcp", *ipaddress::ParseIP("127.0.0.1"), "", 1});
  };
  ops.streamingGatlow = [](conn*) { return true; };
  SetServerConnOps(std::move(ops));
}

TEST(SendResponse, OnAConnection) {
  InstallFakeConnOps();
  fakeConn fc;
  CallRef c = ServerCall();
  c->conn = fc.asConn();
  c->setStatus(0, "");

  // Only the first response on a connection carries the protocol version.
  auto [m1, e1] =
      c->sendResponse(nullptr, std::string_view("a"), platform::Duration(0), true, nullptr);
  ASSERT_FALSE(e1);
  msgfree(m1);
  CallRef c2 = ServerCall();
  c2->conn = fc.asConn();
  auto [m2, e2] =
      c2->sendResponse(nullptr, std::string_view("b"), platform::Duration(0), true, nullptr);
  msgfree(m2);
  ASSERT_EQ(fc.frames.size(), 2u);
  EXPECT_EQ(fc.frames[0].h.protocol_version(), 2);
  EXPECT_FALSE(fc.frames[1].h.has_protocol_version());
  EXPECT_EQ(fc.frames[0].h.id(), 0xabu);
  EXPECT_EQ(fc.frames[0].h.server_id(), ServerID());
  EXPECT_EQ(c->RespLen, 100);
  EXPECT_EQ(c->wireOutBytes, 100);

  // An application error travels in the error fields.
  CallRef failed = ServerCall();
  failed->conn = fc.asConn();
  failed->status = St(rpcstatus::APPSpace(), 7, "boom");
  auto [m3, e3] = failed->sendResponse(nullptr, std::nullopt, platform::Duration(0), true, nullptr);
  msgfree(m3);
  const ::RPC_Response& h = fc.frames.back().h;
  // The application's 7 travels in app_code. status and canonical_code hold 6 and 2 instead, so
  // neither can be read as the application's own code.
  EXPECT_EQ(h.app_code(), 7);
  EXPECT_EQ(h.status(), 6);
  EXPECT_EQ(h.canonical_code(), 2);
  EXPECT_EQ(h.error_detail(), "boom");
}

TEST(SendResponse, StreamResponsesAreNumberedAndReportedToTheHooks) {
  InstallFakeConnOps();
  // The hook is not removed when the test ends and may run for later calls, so the vector it
  // appends to is never freed.
  static std::vector<hookEvent>* events = new std::vector<hookEvent>;
  AddCallHook([](hookEvent ev, Call*, const rpctrace::Payload&) { events->push_back(ev); });
  fakeConn fc;
  fc.versionSent = true;
  CallRef c = ServerCall();
  c->conn = fc.asConn();
  c->streaming = true;
  c->PayValue = std::make_shared<::RPC_Response>();
  int preResp = 0;
  c->preRespHook = [&](platform::Duration) { preResp++; };
  EXPECT_FALSE(c->SendStreamResponse());
  // Makes the second of the three sends fail; the third must work again.
  fc.failNextWrite = true;
  platform::Error err = c->SendStreamResponse();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "RPC::UNREACHABLE: write failed");
  EXPECT_FALSE(c->SendStreamResponse());
  // Three sends, one of them failed, yet the hook before the response ran once for the whole
  // stream.
  EXPECT_EQ(preResp, 1);
  ASSERT_EQ(fc.frames.size(), 3u);
  // The frames carry 0, 1 and 2: the failed write used up number 1, and the next send does not
  // reuse it. final_response is present and false, as the stream is still open.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(fc.frames[i].h.seqno(), i);
    EXPECT_TRUE(fc.frames[i].h.has_final_response());
    EXPECT_FALSE(fc.frames[i].h.final_response());
  }
  EXPECT_EQ(c->seqno, 3);
  // The hooks hear of the failed send as well, hence three events and not two.
  EXPECT_EQ(*events, (std::vector<hookEvent>{hookServerMessageSent, hookServerMessageSent,
                                             hookServerMessageSent}));
}

TEST(SendResponse, EncodingFailureSendsTheFailureWithoutPayload) {
  InstallFakeConnOps();
  // Whatever status the call held when its reply failed to encode, the
  // client reads the failure alone, in its own space.
  const struct {
    const char* name;
    status::StatusPtr before;
  } cases[] = {
      {"no status", nullptr},
      {"canonical space", St(status::CanonicalSpace(), 5, "not found")},
      {"application error", St(rpcstatus::APPSpace(), 7, "boom")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakeConn fc;
    fc.versionSent = true;
    // The attempt with the payload leaves no frame, so the single frame expected below is the
    // second attempt, sent without it.
    fc.failEncode = true;
    CallRef c = ServerCall();
    c->conn = fc.asConn();
    c->status = tc.before;
    auto [m, err] =
        c->sendResponse(nullptr, std::string_view("x"), platform::Duration(0), true, nullptr);
    msgfree(m);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "RPC::SERVER_ERROR: encoding failed");
    ASSERT_EQ(fc.frames.size(), 1u);
    EXPECT_FALSE(fc.frames[0].hasPayload);
    EXPECT_EQ(fc.frames[0].h.error_detail(), "encoding failed");
    // An absent error_space decodes as the space "RPC", as checked below. One left over from the
    // earlier status would make the client read the code in the wrong space.
    EXPECT_FALSE(fc.frames[0].h.has_error_space());
    status::StatusPtr got = rpcschema::UnmarshalStatus(fc.frames[0].h);
    ASSERT_TRUE(got);
    EXPECT_EQ(status::SpaceName(got.get()), "RPC");
    EXPECT_EQ(got->code, rpcstatus::kServerError);
    // Compared with a fresh server error, so a canonical code left from the earlier 5 or 7 would
    // be noticed.
    EXPECT_EQ(status::CanonicalCode(got.get()),
              status::CanonicalCode(St(rpcstatus::RPCSpace(), rpcstatus::kServerError).get()));
  }
}

TEST(SendResponse, ReusableResultIsKeptForReplays) {
  InstallFakeConnOps();
  fakeConn fc;
  fc.versionSent = true;
  CallRef c = ServerCall();
  c->conn = fc.asConn();
  c->status = St(rpcstatus::APPSpace(), 7, "boom");
  dupKey key{"ip:192.0.2.10", "/S.M", 2};
  auto [a, dup, w_dup] = DupCache().start(key);
  ASSERT_EQ(a, dupCache::startAction::run);
  auto [m, err] =
      c->sendResponse(dup, std::string_view("result"), platform::Duration(0), true, nullptr);
  msgfree(m);
  // The first start answered run; the same key now answers replay because sendResponse finished
  // the entry. An application error is a result worth keeping, unlike the server error in
  // WithoutConnectionTheCallNeedsInitialization, whose entry is discarded.
  auto [again, e, w_e] = DupCache().start(key);
  ASSERT_EQ(again, dupCache::startAction::replay);
  EXPECT_EQ(e->Pay, "result");
  EXPECT_EQ(e->Error->code, 7);
}

TEST(CancelServerCall, FirstCancelWins) {
  CallRef c = ServerCall();
  // Taken before the cancel, so the test sees a context that is already in use end with the
  // matching error.
  platform::ContextPtr ctx = c->Context();
  c->cancelServerCall(St(rpcstatus::RPCSpace(), rpcstatus::kDeadlineExceeded, "first"));
  c->cancelServerCall(St(rpcstatus::RPCSpace(), rpcstatus::kCancelled, "second"));
  // The stored status and the one in the context must both come from the first cancel; the second
  // changes neither.
  EXPECT_EQ(c->cancelStatus.Load()->msg, "first");
  EXPECT_EQ(ctx->Err(), platform::ErrDeadlineExceeded());
  EXPECT_EQ(c->ctx->st()->msg, "first");
}

TEST(CancelServerCallDeathTest, NoStatusIsFatal) {
  CallRef c = ServerCall();
  EXPECT_DEATH(c->cancelServerCall(nullptr), "call.cancelServerCall: st==nil");
}

TEST(ServerAccessorsDeathTest, NoConnection) {
  InstallFakeConnOps();
  CallRef c = ServerCall();
  // EXPECT_DEATH runs its statement in a child process, so this test goes on with the same call
  // and gives it a connection below.
  EXPECT_DEATH(c->LocalAddr(), "rpc: LocalAddr only available in Server");
  EXPECT_DEATH(c->StreamingGatlow(), "rpc: StreamingGatlow only available in Server");
  EXPECT_DEATH(Inbound(c->Context()).first->LocalAddr(), "rpc: LocalAddr only available in Server");
  fakeConn fc;
  c->conn = fc.asConn();
  EXPECT_EQ(c->LocalAddr()->String(), "127.0.0.1:1");
  EXPECT_TRUE(c->StreamingGatlow());
  EXPECT_EQ(Inbound(c->Context()).first->LocalAddr().first->port, 1);
}

TEST(Inbound, PlainContextAndHandlerContext) {
  auto [none, found] = Inbound(platform::Background());
  EXPECT_FALSE(found);
  EXPECT_EQ(none, nullptr);

  CallRef c = ServerCall();
  c->encrypted = true;
  c->streaming = true;
  c->req->set_package_name("pkg");
  // Started one second in the past, so Elapsed can be checked against a lower bound without
  // sleeping.
  c->Start = std::chrono::system_clock::now() - std::chrono::seconds(1);
  // A derived context, such as a handler may make, must still lead to the call's view.
  auto [handlerCtx, cancel] = platform::WithCancel(c->Context());
  auto [ic, ok] = Inbound(handlerCtx);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ic->Method(), "/S.M");
  EXPECT_TRUE(ic->Encrypted());
  EXPECT_EQ(ic->ID(), (std::pair<uint64_t, bool>{0xab, true}));
  rpctypes::CallInfo info = ic->Info();
  EXPECT_TRUE(info.Streaming);
  EXPECT_GE(info.Elapsed, std::chrono::seconds(1));  // still running: the time since Start
  // String and PackageName belong to the concrete class and not to InboundCall, hence the cast.
  auto* concrete = dynamic_cast<internal::inboundCall*>(ic.get());
  ASSERT_NE(concrete, nullptr);
  // The id is padded to 16 hex digits: 0xab becomes 00000000000000ab.
  EXPECT_EQ(concrete->String(), "rpc.InboundCall(/S.M, #00000000000000ab, inbound)");
  EXPECT_EQ(concrete->PackageName(), "pkg");
  // The call had no response extensions before; asking for them through the view creates them on
  // the call itself.
  ic->ModifyRespExt([](status::MessageSet* ext) { ASSERT_NE(ext, nullptr); });
  EXPECT_TRUE(c->RespExt);
  EXPECT_EQ(Inbound(c->Context()).first, ic);  // one view per call
  cancel();
}

TEST(ServerPieces, ErrClosingAndLegacyWrapperCheck) {
  EXPECT_TRUE(isErrClosing(platform::ErrNetClosing()));
  // The closed-connection error must be recognised under an annotation too, not just when it is
  // passed bare.
  EXPECT_TRUE(isErrClosing(platform::Annotate("read tcp", platform::ErrNetClosing())));
  EXPECT_FALSE(isErrClosing(platform::NewError("connection reset by peer")));

  platform::Error err = mixedResultMessage(::RPC_Response());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "incompatible legacy stream message: underlying message must have StreamMessage and "
            "ResultMessage fields, got RPC_Response");

  // Builds a message type at run time with the two field names the check looks for, so no
  // generated type is needed.
  google::protobuf::FileDescriptorProto file;
  file.set_name("legacywrapper_test.proto");
  file.set_package("test");
  auto* msg = file.add_message_type();
  msg->set_name("Wrapper");
  for (auto [name, num] : {std::pair{"stream_message", 1}, std::pair{"result_message", 2}}) {
    auto* f = msg->add_field();
    f->set_name(name);
    f->set_number(num);
    f->set_type(google::protobuf::FieldDescriptorProto::TYPE_BYTES);
    f->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  }
  // Declared before the factory so that it is destroyed after it: the factory's types refer to
  // descriptors the pool owns, and the prototype below belongs to the factory.
  google::protobuf::DescriptorPool pool;
  const google::protobuf::FileDescriptor* fd = pool.BuildFile(file);
  ASSERT_NE(fd, nullptr);
  google::protobuf::DynamicMessageFactory factory(&pool);
  const google::protobuf::Message* proto =
      factory.GetPrototype(fd->FindMessageTypeByName("Wrapper"));
  EXPECT_FALSE(mixedResultMessage(*proto));
}

}  // namespace
}  // namespace zb::rpc
