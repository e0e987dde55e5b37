/*
 * Runs an RPC layer built on gRPC against itself: a server on a loopback port, a channel dialled
 * to it, and handlers that the tests swap. EchoDesc routes the methods Say and Chat to the
 * std::function members of one EchoService, so a test sets the server's behaviour by assigning
 * impl_->say or impl_->chat, then calls StartServer, which also dials channel_, and drives calls
 * through Invoke or Chat. Handlers run on the server's threads, so what they share with a test
 * body is atomic or guarded by a mutex. Failures come back as an Error that converts to true, and
 * StatusFromError or CodeOf turns it into something comparable. Status values, metadata, address
 * parsing, dialling and registration are tested without the fixture.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <grpc/support/log.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include "platform/chan.h"
#include "platform/checkpoint.h"
#include "platform/grpc/client.h"
#include "platform/grpc/internal.h"
#include "platform/grpc/server.h"
#include "platform/grpc/status.h"
#include "rpcstacktest/echo.pb.h"
#include "testing/testutil.h"

namespace zb::rpcstack {
namespace {

using platform::ContextPtr;
using platform::Error;
using platform::Result;
using rpcstacktest::EchoRequest;
using rpcstacktest::EchoResponse;
using namespace std::chrono_literals;

// --- Status values ---------------------------------------------------------

TEST(StatusTest, TextAndConversion) {
  EXPECT_EQ(CodeName(Code::kOK), "OK");
  EXPECT_EQ(CodeName(Code::kDeadlineExceeded), "DeadlineExceeded");
  EXPECT_EQ(CodeName(Code::kUnimplemented), "Unimplemented");
  EXPECT_EQ(CodeName(Code::kUnauthenticated), "Unauthenticated");
  // The standard codes run from 0 to 16, so 17 is the first value without a name; it must print as
  // its number instead of failing.
  EXPECT_EQ(CodeName(static_cast<Code>(17)), "Code(17)");
  EXPECT_EQ(NewStatusError(Code::kNotFound, "no log").message(),
            "rpc error: code = NotFound desc = no log");
  // An Error converts to true when it holds a failure. A status of kOK is no failure, so the
  // result is the empty Error and the text "fine" is dropped.
  EXPECT_FALSE(NewStatusError(Code::kOK, "fine"));

  const Error st = NewStatusError(Code::kPermissionDenied, "denied", "\x08\x07");
  struct Case {
    const char* name;
    Error err;
    Status want;
    // What FromError gives as its second result: true when the error is empty or has a status
    // somewhere in its chain, false when the status had to be made up. The "plain" row shows the
    // latter: "boom" becomes kUnknown with the error's message as its text.
    bool carried;
  } cases[] = {
      {"nil", Error(), Status(), true},
      {"status", st, Status(Code::kPermissionDenied, "denied", "\x08\x07"), true},
      {"wrapped status", platform::Annotate("calling", st),
       Status(Code::kPermissionDenied, "denied", "\x08\x07"), true},
      {"plain", platform::NewError("boom"), Status(Code::kUnknown, "boom"), false},
  };
  for (const auto& c : cases) {
    auto [s, ok] = FromError(c.err);
    EXPECT_EQ(s, c.want) << c.name;
    EXPECT_EQ(ok, c.carried) << c.name;
    EXPECT_EQ(CodeOf(c.err), c.want.code()) << c.name;
  }
  // Context errors have their own conversion to a status, which gives the matching code where a
  // plain error would end up as kUnknown.
  EXPECT_EQ(FromContextError(platform::ErrCanceled()), Status(Code::kCanceled, "context canceled"));
  EXPECT_EQ(FromContextError(platform::ErrDeadlineExceeded()),
            Status(Code::kDeadlineExceeded, "context deadline exceeded"));
}

// An error type of another package that stands for a status sometimes.
class Carrier final : public platform::ErrorValue, public StatusCarrier {
 public:
  explicit Carrier(std::optional<Status> s) : s_(std::move(s)) {}
  std::string Message() const override { return "carrier"; }
  // An empty result says that this error stands for no status after all. FromError must then treat
  // it as a plain error, using Message() for the text, instead of taking the mere presence of the
  // interface as a status.
  std::optional<Status> GRPCStatus() const override { return s_; }

 private:
  std::optional<Status> s_;
};

TEST(StatusTest, ForeignCarriers) {
  Error with = platform::MakeError<Carrier>(Status(Code::kAborted, "a"));
  EXPECT_EQ(StatusFromError(with), Status(Code::kAborted, "a"));
  Error without = platform::MakeError<Carrier>(std::nullopt);
  auto [s, ok] = FromError(without);
  EXPECT_FALSE(ok);
  EXPECT_EQ(s, Status(Code::kUnknown, "carrier"));
}

// Keys are lowered on the way in, so "X-Trace" and "x-trace" meet in one entry whose values keep
// the order of appending: "1", then "2".
TEST(MetadataTest, KeysAreLowered) {
  ContextPtr ctx = AppendToOutgoingContext(platform::Background(), {{"X-Trace", "1"}});
  ctx = AppendToOutgoingContext(ctx, {{"x-trace", "2"}, {"Other", "o"}});
  Metadata want{{"x-trace", {"1", "2"}}, {"other", {"o"}}};
  EXPECT_EQ(FromOutgoingContext(ctx), want);
  // NewOutgoingContext replaces the metadata outright where AppendToOutgoingContext adds to it:
  // nothing of x-trace or other is left, and "A" is lowered too.
  EXPECT_EQ(FromOutgoingContext(NewOutgoingContext(ctx, {{"A", {"b"}}})), (Metadata{{"a", {"b"}}}));
  EXPECT_TRUE(FromOutgoingContext(platform::Background()).empty());
}

TEST(DialTest, Address) {
  struct Case {
    const char* target;
    const char* network;
    const char* address;
  } cases[] = {
      {"127.0.0.1:8080", "tcp", "127.0.0.1:8080"},
      {"dns:///logging.example:443", "tcp", "logging.example:443"},
      {"dns://8.8.8.8/logging.example:443", "tcp", "logging.example:443"},
      {"dns:logging.example:443", "tcp", "logging.example:443"},
      {"ipv4:127.0.0.1:1", "tcp", "127.0.0.1:1"},
      {"ipv6:[::1]:1", "tcp", "[::1]:1"},
      {"unix:/tmp/s", "unix", "/tmp/s"},
      {"unix:///tmp/s", "unix", "/tmp/s"},
  };
  for (const auto& c : cases) {
    auto [n, a] = DialAddress(c.target);
    EXPECT_EQ(n, c.network) << c.target;
    EXPECT_EQ(a, c.address) << c.target;
  }
}

// --- A test service --------------------------------------------------------

constexpr const char* kSay = "/rpcstacktest.Echo/Say";
// Paths are a slash, the service_name of EchoDesc, a slash and the method's name. They are spelled
// out here, so renaming a method in EchoDesc means changing these constants too; otherwise calls
// end in kUnimplemented.
constexpr const char* kChat = "/rpcstacktest.Echo/Chat";

// The handlers are plain members, so a test can replace one without a new class. An empty
// std::function throws when called, so a member must be set before a call can reach it; the
// fixture fills both in SetUp. Service is a virtual base, which is why the handlers in EchoDesc
// get back here with dynamic_cast: static_cast cannot go down from a virtual base.
struct EchoService : virtual Service {
  std::function<Result<MessagePtr>(ContextPtr, const EchoRequest&)> say;
  std::function<Error(ServerStream&)> chat;
};

// A valid Service that is no EchoService, so the handler_type check of EchoDesc answers false for
// it. The registration death test relies on that.
struct OtherService : virtual Service {};

ServiceDesc EchoDesc() {
  ServiceDesc d;
  d.service_name = "rpcstacktest.Echo";
  d.handler_type_name = "EchoService";
  // Registration asks this whether the given object fits the description. It must agree with the
  // casts in the handlers below, which use the cast pointer without testing it for null.
  d.handler_type = [](const Service* s) { return dynamic_cast<const EchoService*>(s) != nullptr; };
  d.methods.push_back({"Say",
                       [](Service* srv, ContextPtr ctx, const DecodeFunc& dec,
                          const UnaryServerInterceptor* ic) -> Result<MessagePtr> {
                         auto* s = dynamic_cast<EchoService*>(srv);
                         EchoRequest req;
                         // The request is decoded here, into the concrete type that just this
                         // handler knows. A decoding failure ends the call before the interceptor
                         // or the service sees it.
                         if (Error e = dec(&req)) return e;
                         if (ic == nullptr) return s->say(ctx, req);
                         // With an interceptor the handler is not called directly but passed on as
                         // a continuation. The interceptor decides whether it runs and with which
                         // message, so the continuation uses its own arguments c and m, not ctx
                         // and req. The cast is to a reference: a message of another type throws
                         // std::bad_cast.
                         return (*ic)(ctx, req, UnaryServerInfo{srv, kSay},
                                      [s](ContextPtr c, const google::protobuf::Message& m) {
                                        return s->say(c, dynamic_cast<const EchoRequest&>(m));
                                      });
                       }});
  // The two flags after the handler say that the server streams and that the client streams, in
  // that order; both are set, so Chat is bidirectional.
  d.streams.push_back({"Chat",
                       [](Service* srv, ServerStream& st) -> Error {
                         return dynamic_cast<EchoService*>(srv)->chat(st);
                       },
                       true, true});
  d.metadata = std::string("rpcstacktest/echo.proto");
  return d;
}

MessagePtr Reply(std::string text, int index = 0) {
  auto r = std::make_unique<EchoResponse>();
  r->set_text(std::move(text));
  r->set_index(index);
  return r;
}

// Echoes every request, numbered, with the header and trailer set from the
// client's "x-echo" metadata.
Error EchoChat(ServerStream& st) {
  // The pointer may be null when the call brought no metadata, hence the test before the lookup.
  const Metadata* in = FromIncomingContext(st.Context());
  if (in && in->count("x-echo")) {
    // The header has to be set before the first SendMsg, since the header goes out ahead of the
    // messages and can no longer be changed then. The trailer goes with the final status and could
    // be set later.
    if (Error e = st.SetHeader({{"x-head", in->at("x-echo")}})) return e;
    st.SetTrailer({{"x-tail", in->at("x-echo")}});
  }
  for (int i = 0;; ++i) {
    EchoRequest req;
    Error e = st.RecvMsg(&req);
    // EOF here is the client's half-close, the normal end of the conversation. Returning the empty
    // Error ends the call with OK, which the client in turn reads as EOF.
    if (e == platform::ErrEOF()) return {};
    if (e) return e;
    if (Error se = st.SendMsg(*Reply(req.text(), i))) return se;
  }
}

// Gives each test a fresh service with default handlers, but starts no server: a test first
// replaces the handlers it needs, then calls StartServer, with ServerOptions if it wants
// interceptors. Setting the handlers first matters, because server threads read them without a
// lock once calls arrive.
class RpcStackTest : public ::testing::Test {
 protected:
  void StartServer(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(std::move(opts));
    server_->RegisterService(EchoDesc(), impl_);
    // Port 0 lets the system pick a free port, so parallel runs do not collide. Start returns the
    // port chosen, and the channel is dialled to that.
    auto port = server_->Start("127.0.0.1:0", grpc::InsecureServerCredentials());
    ASSERT_TRUE(port.ok()) << port.error().message();
    auto ch =
        Channel::Dial("127.0.0.1:" + std::to_string(*port), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(ch.ok()) << ch.error().message();
    channel_ = *ch;
  }
  void SetUp() override {
    impl_->chat = EchoChat;
    impl_->say = [](ContextPtr, const EchoRequest& r) -> Result<MessagePtr> {
      return Reply("said " + r.text());
    };
  }
  void TearDown() override {
    // The client side goes first, so that the server is not stopped under a channel still in use.
    // Both steps tolerate a test that has already dropped its channel or server, or never started
    // one.
    channel_.reset();
    if (server_) server_->Stop(100ms);
  }

  // Starts a bidirectional call on Chat. A call that cannot start, for example because its context
  // has ended or its metadata is malformed, comes back as the error of the Result and not as a
  // stream.
  Result<std::unique_ptr<ClientStream>> Chat(ContextPtr ctx, std::vector<CallOption> opts = {}) {
    return channel_->NewStream(ctx, desc_.streams[0], kChat, opts);
  }

  std::shared_ptr<EchoService> impl_ = std::make_shared<EchoService>();
  // The client's description of the service, from which streams[0] gives the shape of Chat.
  // StartServer registers a separate EchoDesc(), so changing this copy does not alter the server.
  ServiceDesc desc_ = EchoDesc();
  std::unique_ptr<Server> server_;
  std::shared_ptr<Channel> channel_;
};

EchoRequest Req(std::string text) {
  EchoRequest r;
  r.set_text(std::move(text));
  return r;
}

// --- Unary calls -----------------------------------------------------------

TEST_F(RpcStackTest, UnaryRoundTripCarriesMetadata) {
  std::mutex mu;
  Metadata seen;
  impl_->say = [&](ContextPtr ctx, const EchoRequest& r) -> Result<MessagePtr> {
    std::lock_guard<std::mutex> l(mu);
    if (const Metadata* md = FromIncomingContext(ctx)) seen = *md;
    return Reply("said " + r.text());
  };
  StartServer();
  // Metadata reaches a call by two ways, the context and a call option. The handler must see both
  // together, with the keys lowered.
  ContextPtr ctx = AppendToOutgoingContext(platform::Background(), {{"X-Zund-Api-Client", "c/1"}});
  EchoResponse resp;
  Error err = channel_->Invoke(ctx, kSay, Req("hi"), &resp, {WithMetadata({{"x-extra", {"e"}}})});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.text(), "said hi");
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(seen["x-zund-api-client"], std::vector<std::string>{"c/1"});
  EXPECT_EQ(seen["x-extra"], std::vector<std::string>{"e"});
}

// A handler that goes on sending after its client has gone gets an error
// from the send, at once, and the server can stop: before, the failed
// write's error took the call's lock a second time and the handler (and
// Stop, which waits for it) hung for good.
TEST_F(RpcStackTest, SendsAfterTheClientCancelledFailAndTheServerStops) {
  std::atomic<bool> handler_ended{false};
  std::atomic<int> sent{0};
  impl_->chat = [&](ServerStream& st) -> Error {
    EchoRequest req;
    if (Error e = st.RecvMsg(&req)) return e;
    Error err;
    for (int i = 0; !err; ++i) {
      // Keeps sending until a send fails, so the loop has no other end. If sends went on
      // succeeding or blocked after the cancellation, handler_ended would stay false and the test
      // would report it with the number of sends.
      err = st.SendMsg(*Reply(std::string(1024, 'x'), i));
      if (!err) ++sent;
    }
    handler_ended = true;
    return err;
  };
  StartServer();
  auto s = Chat(platform::Background());
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_FALSE((*s)->SendMsg(Req("go")));
  EchoResponse resp;
  // Reading one reply before cancelling proves that the handler is already in its sending loop, so
  // the cancellation hits a call in the middle of its writes.
  ASSERT_FALSE((*s)->RecvMsg(&resp));
  (*s)->Cancel();
  // Polls up to 200 times at 50ms, ten seconds in all, so a stuck handler fails the expectation
  // below with a message.
  for (int i = 0; i < 200 && !handler_ended.load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(handler_ended.load()) << "after " << sent.load() << " sends";
  s->reset();
  channel_.reset();
  std::thread stopper([&] { server_->Stop(100ms); });
  stopper.join();
  server_.reset();
}

TEST_F(RpcStackTest, HandlerErrorsReachTheClient) {
  // The explicit length of 10 is needed because the bytes contain a NUL near the end: a string
  // built from the bare literal would stop there and lose the last two bytes. The details have to
  // cross the wire unchanged.
  const std::string details("\x08\x05\x12\x04gone\x00\xff", 10);
  struct Case {
    const char* name;
    Error handler_err;
    Status want;
  } cases[] = {
      {"status with details", NewStatusError(Code::kNotFound, "no such log", details),
       Status(Code::kNotFound, "no such log", details)},
      {"plain error", platform::NewError("disk on fire"), Status(Code::kUnknown, "disk on fire")},
      {"context error", platform::ErrDeadlineExceeded(),
       Status(Code::kDeadlineExceeded, "context deadline exceeded")},
  };
  // The handler runs on the server's thread, which reaches this one again
  // only over the wire, where no race detector sees the order.
  std::mutex mu;
  // The error that the next call returns. The loop sets it under the lock before each Invoke, and
  // the handler reads it under the same lock.
  Error next;
  impl_->say = [&](ContextPtr, const EchoRequest&) -> Result<MessagePtr> {
    std::lock_guard<std::mutex> l(mu);
    return next;
  };
  StartServer();
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> l(mu);
      next = c.handler_err;
    }
    EchoResponse resp;
    resp.set_text("untouched");
    Error err = channel_->Invoke(platform::Background(), kSay, Req("x"), &resp, {});
    ASSERT_TRUE(err) << c.name;
    // Whatever the handler returned, the client gets a StatusError, because a status is what
    // travels over the wire. The plain and the context error have therefore lost their own types
    // by now and are compared as statuses.
    EXPECT_NE(err.As<StatusError>(), nullptr) << c.name;
    EXPECT_EQ(StatusFromError(err), c.want) << c.name;
    EXPECT_EQ(resp.text(), "untouched") << c.name;
  }
}

TEST_F(RpcStackTest, UnknownPathsAnswerUnimplemented) {
  StartServer();
  struct Case {
    const char* path;
    const char* message;
  } cases[] = {
      {"/rpcstacktest.Nope/Say", "unknown service rpcstacktest.Nope"},
      {"/rpcstacktest.Echo/Shout", "unknown method Shout for service rpcstacktest.Echo"},
  };
  for (const auto& c : cases) {
    EchoResponse resp;
    Error err = channel_->Invoke(platform::Background(), c.path, Req("x"), &resp, {});
    EXPECT_EQ(StatusFromError(err), Status(Code::kUnimplemented, c.message)) << c.path;
    // Starting the stream succeeds even for a path the server does not know, because the start
    // does not wait for the server's answer. The refusal shows up on the first receive, while the
    // unary call above returns it directly.
    auto s = channel_->NewStream(platform::Background(), desc_.streams[0], c.path, {});
    ASSERT_TRUE(s.ok());
    // Answered with a status alone: the header is empty, and asking for it
    // does not wait for a receive.
    auto h = (*s)->Header();
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(h->empty());
    EchoResponse r;
    EXPECT_EQ(StatusFromError((*s)->RecvMsg(&r)), Status(Code::kUnimplemented, c.message));
  }
}

TEST_F(RpcStackTest, UnaryInterceptorSeesTheCall) {
  // Written on a server thread, read here.
  std::mutex mu;
  std::string method;
  Service* server = nullptr;
  ServerOptions opts;
  opts.unary_interceptor = [&](ContextPtr ctx, const google::protobuf::Message& req,
                               const UnaryServerInfo& info,
                               const UnaryHandler& next) -> Result<MessagePtr> {
    {
      std::lock_guard<std::mutex> l(mu);
      method = info.full_method;
      server = info.server;
    }
    // Returning without calling next answers the call on the spot; the handler never runs, and the
    // client sees the interceptor's status.
    if (dynamic_cast<const EchoRequest&>(req).text() == "blocked") {
      return NewStatusError(Code::kPermissionDenied, "blocked");
    }
    // The interceptor may hand on another message than it was given. The client sends "x", the
    // handler receives "changed", and the reply is "said changed". The message is passed by
    // reference, so it has to live until next returns.
    EchoRequest changed = Req("changed");
    return next(ctx, changed);
  };
  StartServer(std::move(opts));
  EchoResponse resp;
  ASSERT_FALSE(channel_->Invoke(platform::Background(), kSay, Req("x"), &resp, {}));
  EXPECT_EQ(resp.text(), "said changed");
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(method, kSay);
    EXPECT_EQ(server, impl_.get());
  }
  EXPECT_EQ(CodeOf(channel_->Invoke(platform::Background(), kSay, Req("blocked"), &resp, {})),
            Code::kPermissionDenied);
  // Taking the lock orders the second call's writes before the strings
  // go; gRPC's own threads are invisible to the race detector.
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(method, kSay);
}

TEST_F(RpcStackTest, EncodeAndDecodeFailuresAreInternal) {
  // Answers without field 1, so that a Strict cannot decode them.
  impl_->say = [](ContextPtr, const EchoRequest&) -> Result<MessagePtr> {
    auto r = std::make_unique<EchoResponse>();
    r->set_index(7);
    return MessagePtr(std::move(r));
  };
  impl_->chat = [](ServerStream& st) -> Error {
    EchoResponse r;
    r.set_index(1);
    if (Error e = st.SendMsg(r)) return e;
    // Keeps the call open, so that the failure the client sees comes from its own decoding and not
    // from the server ending first. The wait ends when the client's failed decode cancels the
    // call.
    st.Context()->Wait();
    return {};
  };
  StartServer();
  rpcstacktest::Strict unset;  // its required id is missing
  EchoResponse resp;
  Error err = channel_->Invoke(platform::Background(), kSay, unset, &resp, {});
  EXPECT_EQ(StatusFromError(err),
            Status(Code::kInternal,
                   "grpc: error while marshaling: proto: required fields not set in "
                   "rpcstacktest.Strict: id"));

  rpcstacktest::Strict strict;
  err = channel_->Invoke(platform::Background(), kSay, Req("x"), &strict, {});
  EXPECT_EQ(CodeOf(err), Code::kInternal);
  EXPECT_TRUE(err.message().starts_with(
      "rpc error: code = Internal desc = grpc: failed to unmarshal the received message: "))
      << err.message();

  auto s = Chat(platform::Background());
  ASSERT_TRUE(s.ok());
  // A message that cannot be encoded fails its own send and nothing more: the stream stays usable,
  // as the send on the next line shows. A failed decode is different and ends the call.
  EXPECT_EQ(CodeOf((*s)->SendMsg(unset)), Code::kInternal);
  ASSERT_FALSE((*s)->SendMsg(Req("a")));
  rpcstacktest::Strict got;
  err = (*s)->RecvMsg(&got);
  EXPECT_EQ(CodeOf(err), Code::kInternal);
  // The call is over (it was cancelled, which ends the server's wait), and
  // the failure stays.
  EXPECT_EQ((*s)->RecvMsg(&resp), err);
}

// Wire receives hand out each message's bytes in order while the next read
// is already in flight; a decoder's error ends the call as a failed decode
// does, and stays its result.
TEST_F(RpcStackTest, WireReceivesAndDecoderFailures) {
  impl_->chat = [](ServerStream& st) -> Error {
    for (int i = 1; i <= 5; ++i) {
      EchoResponse r;
      r.set_index(i);
      // Sizes grow from 40,000 to 200,000 bytes. HTTP/2 frames hold 16,384 bytes unless a peer
      // allows more, so the receiver has to join pieces, and the different sizes would expose a
      // mix-up between messages.
      r.set_text(std::string(static_cast<size_t>(i) * 40000, 'x'));  // several frames
      if (Error e = st.SendMsg(r)) return e;
    }
    st.Context()->Wait();
    return {};
  };
  StartServer();
  auto s = Chat(platform::Background());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->SendMsg(Req("a")));
  // Reads four of the five messages; the fifth is left for the failing decoder below, which needs
  // a message to be called with.
  for (int i = 1; i <= 4; ++i) {
    EchoResponse got;
    size_t size = 0;
    ASSERT_FALSE((*s)->RecvWire([&](std::string_view wire) {
      size = wire.size();
      return got.ParseFromArray(wire.data(), static_cast<int>(wire.size()))
                 ? Error()
                 : platform::NewError("unparsable");
    }));
    EXPECT_EQ(got.index(), i);
    // The decoder must get the message's bytes and nothing around them, so the size equals that of
    // the message encoded again, without gRPC's framing.
    EXPECT_EQ(size, got.ByteSizeLong());
  }
  // The decoder's error is no status, so it is wrapped as kInternal with its text at the end,
  // exactly like a failed parse in RecvMsg.
  Error err = (*s)->RecvWire([](std::string_view) { return platform::NewError("no thanks"); });
  EXPECT_EQ(StatusFromError(err),
            Status(Code::kInternal, "grpc: failed to unmarshal the received message: no thanks"));
  EchoResponse resp;
  EXPECT_EQ((*s)->RecvMsg(&resp), err);
}

// A space is not allowed in a metadata key, nor a line break in a text value. Both must come back
// as an error of the call, for a unary call as well as for the start of a stream.
TEST_F(RpcStackTest, BadMetadataFailsTheCall) {
  StartServer();
  EchoResponse resp;
  struct Case {
    Metadata md;
  } cases[] = {{{{"bad key", {"v"}}}}, {{{"x-text", {"line\nbreak"}}}}};
  for (const auto& c : cases) {
    Error err =
        channel_->Invoke(platform::Background(), kSay, Req("x"), &resp, {WithMetadata(c.md)});
    EXPECT_EQ(CodeOf(err), Code::kInternal) << err.message();
    auto s = Chat(platform::Background(), {WithMetadata(c.md)});
    // A stream that did start is mapped to the empty Error, whose code is not kInternal, so the
    // expectation fails cleanly without asking a successful Result for its error.
    EXPECT_EQ(CodeOf(s.ok() ? Error() : s.error()), Code::kInternal);
  }
  // Binary values may hold anything.
  EXPECT_FALSE(channel_->Invoke(platform::Background(), kSay, Req("x"), &resp,
                                {WithMetadata({{"x-raw-bin", {std::string("\0\n\xff", 3)}}})}));
}

// --- Streams ---------------------------------------------------------------

TEST_F(RpcStackTest, BidiStreamEndsWithTheEOFSentinel) {
  StartServer();
  ContextPtr ctx = AppendToOutgoingContext(platform::Background(), {{"x-echo", "v"}});
  auto s = Chat(ctx);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ClientStream& st = **s;
  EXPECT_EQ(st.Context(), ctx);

  // One task receives while this one sends and half-closes.
  std::vector<EchoResponse> got;
  // The reader thread writes this and got without a lock; the test reads them after join(), which
  // orders the accesses.
  Error end;
  std::thread reader([&] {
    for (;;) {
      EchoResponse r;
      Error e = st.RecvMsg(&r);
      if (e) {
        end = e;
        return;
      }
      got.push_back(r);
    }
  });
  for (const char* t : {"a", "b", "c"}) ASSERT_FALSE(st.SendMsg(Req(t)));
  // Without the half-close the server's RecvMsg would wait for another request, the call would not
  // end, and the reader thread could not be joined.
  ASSERT_FALSE(st.CloseSend());
  reader.join();

  EXPECT_EQ(end, platform::ErrEOF());  // the sentinel itself
  // An assertion and not an expectation, because the loop and the last check index into got.
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].text(), std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ(got[i].index(), i);
  }
  auto h = st.Header();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)["x-head"], std::vector<std::string>{"v"});
  EXPECT_EQ(st.Trailer()["x-tail"], std::vector<std::string>{"v"});
  // After the end, sending reports the end too; so does receiving again.
  EXPECT_EQ(st.RecvMsg(&got[0]), platform::ErrEOF());
}

TEST_F(RpcStackTest, ServerErrorArrivesOnReceive) {
  impl_->chat = [](ServerStream& st) -> Error {
    if (Error e = st.SendMsg(*Reply("first"))) return e;
    st.SetTrailer({{"x-why", {"quota"}}});
    return NewStatusError(Code::kResourceExhausted, "slow down", "detail-bytes");
  };
  StartServer();
  auto s = Chat(platform::Background());
  ASSERT_TRUE(s.ok());  // starting the call does not wait for the server
  EchoResponse r;
  ASSERT_FALSE((*s)->RecvMsg(&r));
  EXPECT_EQ(r.text(), "first");
  Error err = (*s)->RecvMsg(&r);
  EXPECT_EQ(StatusFromError(err), Status(Code::kResourceExhausted, "slow down", "detail-bytes"));
  EXPECT_EQ((*s)->Trailer()["x-why"], std::vector<std::string>{"quota"});
  // A bidirectional send after the end says just that the stream is over. The reason has to be
  // fetched with RecvMsg, which is why the status is checked there and not here.
  EXPECT_EQ((*s)->SendMsg(Req("late")), platform::ErrEOF());
  EXPECT_FALSE((*s)->CloseSend());

  // Where only the server streams, a send after the end is no error: the
  // request's fate is the status that RecvMsg gives.
  StreamDesc server_only{"Chat", nullptr, true, false};
  // The server still runs the same bidirectional Chat; the description alters the client's view of
  // the call alone. It needs no handler, hence the null.
  auto so = channel_->NewStream(platform::Background(), server_only, kChat, {});
  ASSERT_TRUE(so.ok());
  ASSERT_FALSE((*so)->RecvMsg(&r));
  EXPECT_EQ(CodeOf((*so)->RecvMsg(&r)), Code::kResourceExhausted);
  EXPECT_FALSE((*so)->SendMsg(Req("late")));
}

TEST_F(RpcStackTest, HeaderWithoutMessages) {
  impl_->chat = [](ServerStream& st) -> Error {
    // Sends the header at once, without a message. From then on it is fixed, so the SetHeader that
    // follows has to fail with kInternal.
    if (Error e = st.SendHeader({{"x-ready", {"yes"}}})) return e;
    EXPECT_EQ(CodeOf(st.SetHeader({{"x-late", {"no"}}})), Code::kInternal);
    EchoRequest req;
    // Holds the call open until the client half-closes. The client does so after reading the
    // header, so the header must have come on its own and not together with the end of the call.
    return st.RecvMsg(&req) == platform::ErrEOF() ? Error() : platform::NewError("expected EOF");
  };
  StartServer();
  auto s = Chat(platform::Background());
  ASSERT_TRUE(s.ok());
  auto h = (*s)->Header();  // arrives before any message
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)["x-ready"], std::vector<std::string>{"yes"});
  ASSERT_FALSE((*s)->CloseSend());
  EchoResponse r;
  EXPECT_EQ((*s)->RecvMsg(&r), platform::ErrEOF());
}

// A handler that blocks until its call's context ends and reports how it ended.
struct Blocker {
  // Guards started and ended. Both kinds of waiter share cv and test their own condition, so it is
  // signalled with notify_all: waking a single one could pick the wrong waiter.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Error> ended;
  int started = 0;

  // The handler captures this, so the Blocker has to outlive the calls it serves. The tests see to
  // that by collecting each started call with Wait() before they return.
  std::function<Error(ServerStream&)> Handler() {
    return [this](ServerStream& st) -> Error {
      {
        std::lock_guard<std::mutex> l(mu);
        ++started;
        cv.notify_all();
      }
      // Waits without holding mu. With the lock held, WaitStarted and Wait could not look at the
      // counters, and the test could not go on to end the call.
      st.Context()->Wait();
      Error e = st.Context()->Err();
      std::lock_guard<std::mutex> l(mu);
      ended.push_back(e);
      cv.notify_all();
      return e;
    };
  }
  // Waits until the n-th call has reached its handler, so that ending it
  // from the client cannot overtake the call's arrival.
  bool WaitStarted(int n) {
    // The count runs over the Blocker's whole life, so a test that makes a second call waits for
    // 2, not for 1 again.
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 30s, [&] { return started >= n; });
  }
  // How the next handler ended.
  Error Wait() {
    std::unique_lock<std::mutex> l(mu);
    // Giving up after 30 seconds returns an error that matches none of the context errors, so the
    // caller's comparison fails where the test would otherwise hang.
    if (!cv.wait_for(l, 30s, [&] { return !ended.empty(); })) {
      return platform::NewError("handler did not end");
    }
    Error e = ended.front();
    // Takes the entry out, so that the next Wait() reports the next call to end and not the same
    // one again.
    ended.erase(ended.begin());
    return e;
  }
};

TEST_F(RpcStackTest, CancellingTheContextCancelsTheCall) {
  Blocker b;
  impl_->chat = b.Handler();
  StartServer();
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  auto s = Chat(ctx);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->SendMsg(Req("a")));
  ASSERT_TRUE(b.WaitStarted(1));
  // The thread is detached and may outlive this scope, so it carries its own copy of cancel. The
  // pause gives RecvMsg below time to be waiting already when the context ends.
  std::thread([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  }).detach();
  EchoResponse r;
  EXPECT_EQ(StatusFromError((*s)->RecvMsg(&r)), Status(Code::kCanceled, "context canceled"));
  EXPECT_EQ(b.Wait(), platform::ErrCanceled());

  // A context that has already ended fails the start itself.
  auto late = Chat(ctx);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(StatusFromError(late.error()), Status(Code::kCanceled, "context canceled"));
  EchoResponse resp;
  EXPECT_EQ(CodeOf(channel_->Invoke(ctx, kSay, Req("x"), &resp, {})), Code::kCanceled);
}

TEST_F(RpcStackTest, DeadlineEndsBothSides) {
  Blocker b;
  impl_->chat = b.Handler();
  StartServer();
  EchoResponse r;
  // A first call sets up the connection, so that the one-second deadline below is not used up by
  // connecting.
  ASSERT_FALSE(channel_->Invoke(platform::Background(), kSay, Req("warm"), &r, {}));
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 1s);
  auto s = Chat(ctx);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(b.WaitStarted(1));
  EXPECT_EQ(StatusFromError((*s)->RecvMsg(&r)),
            Status(Code::kDeadlineExceeded, "context deadline exceeded"));
  Error server_end = b.Wait();
  // The server knows the deadline itself but also sees the client abandon the call at about the
  // same moment. Either may arrive first, so both ends are accepted.
  EXPECT_TRUE(server_end == platform::ErrDeadlineExceeded() ||
              server_end == platform::ErrCanceled())
      << server_end.message();
  cancel();
}

TEST_F(RpcStackTest, DroppedOrCancelledStreamCancelsTheServer) {
  Blocker b;
  impl_->chat = b.Handler();
  StartServer();
  {
    auto s = Chat(platform::Background());
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->SendMsg(Req("a")));
    ASSERT_TRUE(b.WaitStarted(1));
  }  // dropped unfinished
  // Destroying the stream without reading its end has to cancel the call; otherwise the handler
  // would go on waiting for a client that is gone.
  EXPECT_EQ(b.Wait(), platform::ErrCanceled());

  auto s = Chat(platform::Background());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->SendMsg(Req("a")));
  ASSERT_TRUE(b.WaitStarted(2));
  (*s)->Cancel();
  (*s)->Cancel();
  // The second Cancel must be harmless: the handler ends once, with the same error as after one
  // cancellation.
  EXPECT_EQ(b.Wait(), platform::ErrCanceled());
  EchoResponse r;
  EXPECT_EQ(CodeOf((*s)->RecvMsg(&r)), Code::kCanceled);
}

TEST_F(RpcStackTest, ClosingTheChannelEndsItsCalls) {
  Blocker b;
  impl_->chat = b.Handler();
  StartServer();
  auto s = Chat(platform::Background());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->SendMsg(Req("a")));
  ASSERT_TRUE(b.WaitStarted(1));
  // The first Close succeeds and ends the running call. Everything tried on the channel
  // afterwards, including a second Close, returns ErrClientConnClosing.
  ASSERT_FALSE(channel_->Close());
  EchoResponse r;
  EXPECT_EQ(StatusFromError((*s)->RecvMsg(&r)), StatusFromError(ErrClientConnClosing()));
  EXPECT_EQ(b.Wait(), platform::ErrCanceled());
  EXPECT_EQ(channel_->Invoke(platform::Background(), kSay, Req("x"), &r, {}),
            ErrClientConnClosing());
  EXPECT_EQ(Chat(platform::Background()).error(), ErrClientConnClosing());
  EXPECT_EQ(channel_->Close(), ErrClientConnClosing());
}

// --- Per-call credentials --------------------------------------------------

using PluginFn = std::function<grpc::Status(std::multimap<grpc::string, grpc::string>*)>;

// A credential plug-in that runs `fn` where gRPC asks it (on a thread of
// gRPC's own). gRPC orders its making, its uses and its destruction only by
// its own reference counting; the release/acquire pairs say so to TSan.
class FnPlugin final : public grpc::MetadataCredentialsPlugin {
 public:
  explicit FnPlugin(PluginFn fn) : fn_(std::move(fn)) { uses_.store(0, std::memory_order_release); }
  // Pairs with the release in the last use, or with the one in the constructor if the plug-in was
  // never asked, so that destroying fn_ comes after both in the detector's view.
  ~FnPlugin() override { (void)uses_.load(std::memory_order_acquire); }
  grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                           std::multimap<grpc::string, grpc::string>* md) override {
    (void)uses_.load(std::memory_order_acquire);
    grpc::Status st = fn_(md);
    // A read-modify-write and not a store: it continues the release sequence of earlier uses. With
    // two concurrent calls, the destructor's acquire load is therefore ordered after both, where a
    // plain store would cover the last one alone.
    uses_.fetch_add(1, std::memory_order_release);
    return st;
  }

 private:
  PluginFn fn_;
  // Carries ordering and nothing else; the loads throw the count away.
  std::atomic<uint64_t> uses_{0};
};

// The test channels are plain text, so the plug-in asks for no security.
CallOption PluginCredentials(PluginFn fn) {
  return PerRPCCredentials(grpc::experimental::MetadataCredentialsFromPlugin(
      std::make_unique<FnPlugin>(std::move(fn)), GRPC_SECURITY_NONE));
}

// A failed credential fails the start of the call with kUnavailable and
// the credential's text (so that callers retrying stream creation retry
// it), also over a channel that is already connected; the server never
// sees the call.
TEST_F(RpcStackTest, FailedCredentialFailsTheStart) {
  std::atomic<int> arrived{0};
  impl_->say = [&](ContextPtr, const EchoRequest& r) -> Result<MessagePtr> {
    ++arrived;
    return Reply("said " + r.text());
  };
  impl_->chat = [&](ServerStream& st) -> Error {
    ++arrived;
    return EchoChat(st);
  };
  StartServer();
  EchoResponse r;
  // Connects the channel before the failing credential is tried, and accounts for the single
  // arrival expected at the end.
  ASSERT_FALSE(channel_->Invoke(platform::Background(), kSay, Req("warm"), &r, {}));

  CallOption failing = PluginCredentials([](auto*) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "oauth2: cannot fetch token: 500");
  });
  // The text is the credential's own but the code is not: its UNAUTHENTICATED is reported as
  // kUnavailable, for the stream and the unary call alike.
  const Status want(Code::kUnavailable, "oauth2: cannot fetch token: 500");
  auto s = Chat(platform::Background(), {failing});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(StatusFromError(s.error()), want);
  EXPECT_EQ(
      StatusFromError(channel_->Invoke(platform::Background(), kSay, Req("x"), &r, {failing})),
      want);
  // The one arrival is the warm-up call. Had either failing call reached a handler, the count
  // would be 2 or 3.
  EXPECT_EQ(arrived.load(), 1);
}

// The start waits for a slow credential, and its metadata goes with the call.
TEST_F(RpcStackTest, StreamStartWaitsForCredentials) {
  StartServer();
  EchoResponse r;
  ASSERT_FALSE(channel_->Invoke(platform::Background(), kSay, Req("warm"), &r, {}));
  CallOption slow = PluginCredentials([](std::multimap<grpc::string, grpc::string>* md) {
    std::this_thread::sleep_for(300ms);
    // EchoChat copies x-echo into the header x-head, so finding "from-plugin" there proves that
    // the credential's metadata travelled with the call.
    md->emplace("x-echo", "from-plugin");
    return grpc::Status::OK;
  });
  auto start = std::chrono::steady_clock::now();
  auto s = Chat(platform::Background(), {slow});
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The credential sleeps for 300ms; the bound of 250ms leaves some slack while still telling a
  // start that waited from one that did not.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  ASSERT_FALSE((*s)->CloseSend());
  EXPECT_EQ((*s)->RecvMsg(&r), platform::ErrEOF());
  auto h = (*s)->Header();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)["x-head"], std::vector<std::string>{"from-plugin"});
}

// Ending the context while a credential is still working ends the start
// with the context's error at once.
TEST_F(RpcStackTest, CancelWhileCredentialsRun) {
  StartServer();
  // Shared with the plug-in, because the start returns while the credential is still running: the
  // event must stay alive for that thread even after this test's locals are gone.
  auto release = std::make_shared<platform::Event>();
  CallOption stuck = PluginCredentials([release](auto*) {
    release->WaitFor(10s);
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "too late");
  });
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  std::thread([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  }).detach();
  auto start = std::chrono::steady_clock::now();
  auto s = Chat(ctx, {stuck});
  auto took = std::chrono::steady_clock::now() - start;
  // Comes before the assertions, since a failing ASSERT returns from the test at once and the
  // credential's thread would then be left waiting for up to ten seconds.
  release->Notify();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(StatusFromError(s.error()), Status(Code::kCanceled, "context canceled"));
  // The cancellation comes after 100ms and the credential would hold for ten seconds, so anything
  // below two seconds shows that the start did not wait for it.
  EXPECT_LT(took, 2s);
}

TEST_F(RpcStackTest, StreamInterceptorWrapsHandlers) {
  std::mutex mu;  // `seen` is written on a server thread
  std::vector<std::string> seen;
  ServerOptions opts;
  opts.stream_interceptor = [&](Service* srv, ServerStream& st, const StreamServerInfo& info,
                                const StreamHandler& next) -> Error {
    {
      std::lock_guard<std::mutex> l(mu);
      // Both flags have to be set for the suffix, so the expected "/rpcstacktest.Echo/Chat bidi"
      // checks the path and both directions in one string.
      seen.push_back(info.full_method +
                     (info.is_client_stream && info.is_server_stream ? " bidi" : ""));
    }
    return next(srv, st);
  };
  StartServer(std::move(opts));
  auto s = Chat(platform::Background());
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->CloseSend());
  EchoResponse r;
  EXPECT_EQ((*s)->RecvMsg(&r), platform::ErrEOF());
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(seen, std::vector<std::string>{std::string(kChat) + " bidi"});
}

// --- Outliving the channel -------------------------------------------------

// A stream whose server fails it at once, with the stream, the channel and
// the server all dropped as soon as the failure is read (or, every other
// time, without reading it): the call's last reaction may still be running,
// holding the process's last channel.
TEST(LastChannelTest, StreamEndedByItsServerOutlivesEverythingElse) {
  auto impl = std::make_shared<EchoService>();
  impl->chat = [](ServerStream&) -> Error {
    return NewStatusError(Code::kResourceExhausted, "slow down");
  };
  const ServiceDesc desc = EchoDesc();
  // Whether the last reaction is still running is a matter of timing, so the sequence is repeated:
  // 25 rounds read the failure first and 25 drop the stream unread.
  for (int i = 0; i < 50; ++i) {
    // Declared first in the loop so that it is destroyed last. Locals go in reverse order, so
    // moving this below the channel or the stream would change what the test covers.
    auto server = std::make_unique<Server>();
    server->RegisterService(desc, impl);
    auto port = server->Start("127.0.0.1:0", grpc::InsecureServerCredentials());
    ASSERT_TRUE(port.ok()) << port.error().message();
    auto ch =
        Channel::Dial("127.0.0.1:" + std::to_string(*port), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(ch.ok());
    auto s = (*ch)->NewStream(platform::Background(), desc.streams[0], kChat, {});
    ASSERT_TRUE(s.ok()) << s.error().message();
    EchoResponse r;
    if (i % 2 == 0) {
      ASSERT_EQ(CodeOf((*s)->RecvMsg(&r)), Code::kResourceExhausted) << i;
    }
  }  // the stream, then the channel, then the server
}

TEST(ReleaseTest, DropsOnAThreadOfItsOwnAndMayReleaseMore) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::thread::id> on;
  };
  auto seen = std::make_shared<Seen>();
  // Makes a pointer whose deleter notes the thread it runs on and then lets go of inner. The
  // lambda is mutable because moving inner out changes the capture.
  auto ref = [seen](std::shared_ptr<void> inner) {
    return std::shared_ptr<int>(new int(0), [seen, inner = std::move(inner)](int* p) mutable {
      delete p;
      // A destructor that lets go of more goes through the same thread.
      internal::ReleaseOutsideReactions(std::move(inner));
      // Taken after inner has been handed on, so the lock is not held during that call; the inner
      // deleter needs the same mutex.
      std::lock_guard<std::mutex> l(seen->mu);
      seen->on.push_back(std::this_thread::get_id());
      seen->cv.notify_all();
    });
  };
  // A null pointer has nothing to release and must leave no entry, or the count of 2 below would
  // be wrong.
  internal::ReleaseOutsideReactions(nullptr);
  // The argument is a temporary, so no reference stays behind on this thread. The outer deleter
  // releases the inner pointer, whose deleter releases null: two entries in all.
  internal::ReleaseOutsideReactions(ref(ref(nullptr)));
  std::unique_lock<std::mutex> l(seen->mu);
  ASSERT_TRUE(seen->cv.wait_for(l, 30s, [&] { return seen->on.size() == 2; }));
  for (const auto& id : seen->on) EXPECT_NE(id, std::this_thread::get_id());
}

// --- Dialing and registration ----------------------------------------------

TEST(InitTest, GrpcNeverWritesToStandardError) {
  std::string path = zb::testutil::TempBase() + "/rpcstack_stderr_XXXXXX";
  // mkstemp replaces the X's in place, so it needs the writable buffer; afterwards path holds the
  // real name for unlink.
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd, 2), 2);
  // At the default verbosity the debug line would be filtered out anyway and prove nothing, so the
  // level is lowered for the two messages and raised again afterwards.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  gpr_log(GPR_ERROR, "an error gRPC would print");
  gpr_log(GPR_DEBUG, "a debug line gRPC would print");
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  // Standard error is restored before anything is checked, so that a failure message reaches the
  // real stream and not the temporary file.
  dup2(saved, 2);
  close(saved);
  off_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  unlink(path.c_str());
  EXPECT_EQ(size, 0);
}

TEST(ChannelTest, DialPassesTheCheckpoint) {
  // The check is not taken out at the end of the test, so it refuses a single address and lets the
  // rest through, leaving the dials of other tests alone.
  ASSERT_FALSE(platform::InstallDialCheck([](std::string_view network, std::string_view addr) {
    if (network == "tcp" && addr == "127.0.0.1:9") return platform::NewError("dial refused");
    return Error();
  }));
  auto ch = Channel::Dial("dns:///127.0.0.1:9", grpc::InsecureChannelCredentials());
  ASSERT_FALSE(ch.ok());
  EXPECT_EQ(ch.error().message(), "dial refused");
  EXPECT_TRUE(Channel::Dial("127.0.0.1:10", grpc::InsecureChannelCredentials()).ok());
}

TEST(ChannelTest, UnreachableServerIsUnavailable) {
  // Nothing listens on this port once the server that had it is gone.
  int port = 0;
  {
    Server srv;
    auto p = srv.Start("127.0.0.1:0", grpc::InsecureServerCredentials());
    ASSERT_TRUE(p.ok());
    port = *p;
  }
  auto ch = Channel::Dial("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  // Dialling succeeds although nobody answers, since Dial does not wait for a connection; the
  // trouble shows in the first call.
  ASSERT_TRUE(ch.ok());
  // Bounds the call. If it kept waiting for a connection, it would end with kDeadlineExceeded and
  // fail the comparison.
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5s);
  EchoResponse r;
  EXPECT_EQ(CodeOf((*ch)->Invoke(ctx, kSay, Req("x"), &r, {})), Code::kUnavailable);
  cancel();
}

TEST(ServerDeathTest, RegistrationMistakesStopTheProcess) {
  // This style starts the child by running the binary again instead of continuing from a bare
  // fork, which matters in a process where earlier tests have left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Server srv;
        srv.RegisterService(EchoDesc(), std::make_shared<OtherService>());
      },
      "grpc: Server.RegisterService found the handler of type .*OtherService.* that does not "
      "satisfy EchoService");
  EXPECT_DEATH(
      {
        Server srv;
        srv.RegisterService(EchoDesc(), std::make_shared<EchoService>());
        srv.RegisterService(EchoDesc(), std::make_shared<EchoService>());
      },
      "duplicate service registration for \"rpcstacktest.Echo\"");
}

// Accepts any handler and drops it. The table tests care about which object is made and under
// which name it is registered, not about its methods.
struct NoMethods : UnimplementedService {
  Error SetMethodHandler(std::string_view, std::any) override { return {}; }
};

TEST(UnimplementedTableTest, EntriesRegisterUnderTheirName) {
  std::vector<std::string> names;
  // An entry is a name, a factory and a function that registers. This one merely records the name
  // it is given; it refers to this test's local vector, so the entry is for use within the test.
  RegisterUnimplementedService(
      "rpcstacktest.Table", [] { return std::make_shared<NoMethods>(); },
      [&](ServiceRegistrar&, std::shared_ptr<UnimplementedService> srv, std::string_view name) {
        EXPECT_NE(srv, nullptr);
        names.emplace_back(name);
      });
  EXPECT_FALSE(LookupUnimplementedService("rpcstacktest.Other"));
  auto e = LookupUnimplementedService("rpcstacktest.Table");
  ASSERT_TRUE(e);
  Server srv;
  // register_default passes the name the entry was stored under, and register_as the caller's
  // name, so the same function serves both.
  e->register_default(srv, e->make());
  e->register_as(srv, e->make(), "ops.Renamed");
  EXPECT_EQ(names, (std::vector<std::string>{"rpcstacktest.Table", "ops.Renamed"}));
}

TEST(UnimplementedTableTest, LaterEntryReplacesTheEarlier) {
  std::vector<std::string> calls;
  auto reg = [&](const char* tag) {
    return [&calls, tag](ServiceRegistrar&, std::shared_ptr<UnimplementedService>,
                         std::string_view name) {
      calls.push_back(std::string(tag) + ":" + std::string(name));
    };
  };
  RegisterUnimplementedService(
      "rpcstacktest.Twice", [] { return std::make_shared<NoMethods>(); }, reg("first"));
  // The factory returns this one object each time, so comparing pointers below shows that the
  // later entry replaced the factory too, and not just the registering function.
  auto second = std::make_shared<NoMethods>();
  RegisterUnimplementedService(
      "rpcstacktest.Twice", [second] { return second; }, reg("second"));
  auto e = LookupUnimplementedService("rpcstacktest.Twice");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->make(), second);
  Server srv;
  e->register_default(srv, e->make());
  e->register_as(srv, e->make(), "ops.Renamed");
  EXPECT_EQ(calls, (std::vector<std::string>{"second:rpcstacktest.Twice", "second:ops.Renamed"}));
}

}  // namespace
}  // namespace zb::rpcstack
