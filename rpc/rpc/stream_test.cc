/*
 * Drives one stream at a time against a recording peer, with no connection underneath. The call's
 * conn field points at a fakePeer, and both the server's and the client's send paths are replaced
 * by functions that append each outgoing frame to it. Incoming traffic is made by hand: a test
 * builds a header with the next sequence number of that direction and passes it to recvIncoming
 * with a payload. Frames leave on the stream's sender task, so a test waits for a number of frames
 * before it looks at them. A stream's sender has to end before its peer goes out of scope.
 */
#include "rpc/rpc/stream.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/wrappers.pb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logsink/logsink.h"
#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "net/rpc/rpc.pb.h"
#include "platform/context.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpc/server.h"
#include "rpc/rpctrace/rpctrace.h"
#include "rpc/schema/status.h"

namespace zb::rpc {
namespace {

using google::protobuf::BytesValue;
using ::rpc::StreamHeader;

// One frame the stream under test sent to its peer.
struct sentFrame {
  StreamHeader hdr;
  // Tells a frame sent without a payload, such as a grant, from one whose payload is empty.
  bool hasPayload = false;
  std::string pay;
  // Filled in by the server's send path; the client's path leaves it false.
  bool final = false;
};

// The peer's end: what the stream sent, by either side's send path.
class fakePeer {
 public:
  // Runs on the stream's sender task while the test thread waits or reads, hence the mutex.
  void add(sentFrame f) {
    std::lock_guard<std::mutex> l(mu_);
    frames_.push_back(std::move(f));
    cv_.notify_all();
  }
  // Waits (bounded) until `n` frames have arrived and returns them all.
  std::vector<sentFrame> wait(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    // On a timeout the frames that did arrive are returned, so callers assert the size before they
    // index the result.
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return frames_.size() >= n; });
    return frames_;
  }
  // A snapshot without waiting, for showing that nothing more was sent or for use once the sender
  // has ended.
  std::vector<sentFrame> frames() {
    std::lock_guard<std::mutex> l(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sentFrame> frames_;
};

// The conn is an opaque handle in these tests: the fake operations cast it back to the fakePeer
// and use it as nothing else.
conn* asConn(fakePeer* p) { return reinterpret_cast<conn*>(p); }
fakePeer* ofConn(conn* c) { return reinterpret_cast<fakePeer*>(c); }

// The client's send path and the server connection both land in the call's
// fakePeer (kept in the call's conn field on either side).
void InstallFakeSendPaths() {
  // The send paths are process-wide while NewCall asks for them on each call, so they are
  // installed once.
  static bool installed = false;
  if (installed) return;
  installed = true;
  serverConnOps ops;
  ops.takeVersionUnsent = [](conn*) { return false; };
  ops.sendResponseExtensionsOnAbortedStream = [](conn*) { return true; };
  ops.writeRPC = [](conn* c, Message*, ::RPC_Response* h, const google::protobuf::Message*,
                    std::optional<std::string_view> pay, const Call&, bool) {
    sentFrame f;
    // The header and payload are copied, because the frame is read long after this call has
    // returned.
    f.hdr = h->stream_header();
    f.hasPayload = pay.has_value();
    if (pay) f.pay = std::string(*pay);
    // A response that lacks the final_response field counts as final; an explicit false marks one
    // with more to follow.
    f.final = !h->has_final_response() || h->final_response();
    ofConn(c)->add(std::move(f));
    responseWrite r;
    r.n = 10;
    return r;
  };
  ops.String = [](conn*) { return std::string("fakeConn"); };
  SetServerConnOps(std::move(ops));
  SetClientStreamSend([](Call* c, const StreamHeader& hdr, std::optional<std::string_view> pay) {
    sentFrame f;
    f.hdr = hdr;
    f.hasPayload = pay.has_value();
    if (pay) f.pay = std::string(*pay);
    ofConn(c->conn)->add(std::move(f));
    return platform::Error();
  });
}

// A descriptor with the given client and server limits (-2: not given).
StreamDesc Desc(int64_t client, int64_t server, std::string unit = "BYTE") {
  StreamDesc sd;
  sd.StreamName = "Echo";
  sd.ClientMessageType = &BytesValue::default_instance();
  sd.ServerMessageType = &BytesValue::default_instance();
  // With -2 the field's bit stays out of OptionalFields, so the descriptor states no limit. That
  // differs from -1, which is a stated value meaning no flow control.
  if (client != -2) {
    sd.ClientInitialTokens = client;
    sd.OptionalFields |= kStreamClientInitialTokens;
  }
  if (server != -2) {
    sd.ServerInitialTokens = server;
    sd.OptionalFields |= kStreamServerInitialTokens;
  }
  sd.TokenUnit = std::move(unit);
  sd.OptionalFields |= kStreamTokenUnit;
  return sd;
}

// The call keeps a bare pointer to `peer`, so the peer must outlive it and the sender of its
// stream. The same call serves for either side; newServerStream or newClientStream makes the
// difference.
CallRef NewCall(fakePeer* peer) {
  InstallFakeSendPaths();
  auto c = std::make_shared<Call>();
  c->ClientInit(nullptr, platform::Background());
  c->service = "S";
  c->methodName = "Echo";
  // Appears as #000000000000002a in the text forms checked below.
  c->id = 0x2a;
  c->req = std::make_shared<::RPC_Request>();
  c->req->set_method("/S.Echo");
  c->conn = asConn(peer);
  c->atomicStarted = 1;
  return c;
}

// An incoming frame with `pay` as its payload.
Message* Frame(std::string_view pay, bool signedMsg = false, bool encrypted = false) {
  Message* m = msgalloc(pay.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!pay.empty()) std::memcpy(m->buf.data(), pay.data(), pay.size());
  m->pay = m->buf.span();
  // The defaults, unsigned and unencrypted, match the calls NewCall makes; a mismatch aborts the
  // stream.
  m->signed_ = signedMsg;
  m->encrypted = encrypted;
  return m;
}

// Token counts in these tests are wire sizes, so the helper is told the encoded length. It works
// for 3 to 129: at 2 the value is empty and encodes to nothing, and from 130 on the length prefix
// takes a second byte.
std::string Bytes(size_t wireLen) {
  // A BytesValue of n value bytes (n < 128) takes n + 2 bytes on the wire.
  BytesValue v;
  v.set_value(std::string(wireLen - 2, 'x'));
  std::string out;
  v.SerializeToString(&out);
  // Catches a length outside that range before it skews the token sums of a test.
  EXPECT_EQ(out.size(), wireLen);
  return out;
}

// The unencoded twin of Bytes, with the same range. Sending it costs wireLen tokens when tokens
// count bytes and one when they count messages.
BytesValue Value(size_t wireLen) {
  BytesValue v;
  v.set_value(std::string(wireLen - 2, 'x'));
  return v;
}

// What a client sends first: both grants and the token unit at sequence 0. Being pure control, it
// is not delivered to the application as a message.
StreamHeader Opening(int64_t client, int64_t server, bool msgBased = false) {
  StreamHeader h;
  h.set_sequence(0);
  h.set_initial_client_tokens(client);
  h.set_initial_server_tokens(server);
  h.set_message_based_tokens(msgBased);
  h.set_pure_control_message(true);
  return h;
}

// An ordinary message with no end mark. The client's data starts at 1, after the opening frame,
// while the server's starts at 0.
StreamHeader Data(int64_t seq) {
  StreamHeader h;
  h.set_sequence(seq);
  return h;
}

// A server stream whose handler side is ready.
struct serverFixture {
  // The peer and the descriptor are declared before the call and the stream, which are given
  // pointers to them, so they are destroyed last.
  fakePeer peer;
  StreamDesc sd;
  CallRef call;
  streamRef s;
  explicit serverFixture(StreamDesc d) : sd(std::move(d)) {
    call = NewCall(&peer);
    s = newServerStream(call.get(), &sd);
    // Incoming messages wait until the handler is ready; without this mark the open() calls on the
    // test's own thread would not get through.
    s->setServerReady();
  }
  // Returns true when the receiving side is closed afterwards, which for an opening frame means
  // that it was refused.
  bool open(int64_t client, int64_t server, bool msgBased = false) {
    StreamHeader h = Opening(client, server, msgBased);
    return s->recvIncoming(&h, Frame(""));
  }
  status::StatusPtr aborted() {
    // An abort can come from another thread, so the status is read under the stream's mutex.
    std::lock_guard<std::mutex> l(s->mu);
    return s->abortStatus;
  }
  ~serverFixture() {
    // A sender ends once both directions are closed, so a stream a test left open is aborted here.
    // Waiting for it keeps a late frame from reaching a destroyed peer.
    if (!s->senderEnded()) s->Abort(platform::NewError("test over"));
    s->waitSenderDone();
  }
};

void ExpectStatus(const status::StatusPtr& st, const status::SpacePtr& space, int64_t code,
                  const std::string& msg) {
  // The assertion leaves this helper on a null status, which the lines below would dereference.
  ASSERT_TRUE(st);
  EXPECT_EQ(st->space, space);
  EXPECT_EQ(st->code, code);
  EXPECT_EQ(st->msg, msg);
}

TEST(StreamNegotiation, ServerLimitOnTheClientDirection) {
  struct Case {
    int64_t asked;
    bool refused;
  };
  // The server permits 10 tokens. 11 is over the limit, and -1 is refused too because it asks for
  // no flow control at all. 10 and 3 are taken as asked, not raised to the limit.
  const Case cases[] = {{11, true}, {-1, true}, {10, false}, {3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    serverFixture f(Desc(10, -2));
    bool closed = f.open(c.asked, 50);
    EXPECT_EQ(closed, c.refused);
    if (c.refused) {
      std::string want = platform::Sprintf(
          "client requests %d initial tokens but server permits at most 10", c.asked);
      ExpectStatus(f.aborted(), rpcstatus::RPCSpace(), 13, want);
      // The server call is cancelled and the client is told.
      ExpectStatus(f.call->cancelStatus.Load(), rpcstatus::RPCSpace(), 13, want);
      // The refusal reaches the client through the sender task, so the frame has to be waited for.
      auto frames = f.peer.wait(1);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_TRUE(frames[0].hdr.end_of_stream());
      EXPECT_EQ(frames[0].hdr.status().message(), want);
    } else {
      EXPECT_FALSE(f.aborted());
      std::lock_guard<std::mutex> l(f.s->mu);
      EXPECT_EQ(f.s->initialClientTokens, c.asked);
      EXPECT_TRUE(f.s->peerUseTokens);
      // The server's own credit is the 50 the client granted; the descriptor put no limit on that
      // direction.
      EXPECT_EQ(f.s->tokens, 50);
    }
  }
}

TEST(StreamNegotiation, UnitMismatchAndNoFlowControl) {
  {
    // Both directions carry 5 tokens, so the unit matters: the descriptor says BYTE and the client
    // counts messages.
    serverFixture f(Desc(-2, -2));
    f.open(5, 5, /*msgBased=*/true);
    ExpectStatus(f.aborted(), rpcstatus::RPCSpace(), 13,
                 "client token unit (bytes=false) doesn't match server's (bytes=true)");
  }
  // -1/-1: no direction is flow-controlled, so the unit is not checked,
  // sends never wait and taking messages grants nothing.
  serverFixture f(Desc(-2, -2));
  EXPECT_FALSE(f.open(-1, -1, /*msgBased=*/true));
  EXPECT_FALSE(f.aborted());
  EXPECT_EQ(f.s->SendQuota(), std::make_pair(int64_t{0}, false));
  // 20 sends of 100 bytes would fail with \"not enough tokens\" if any credit were kept, since a
  // non-blocking send does not wait.
  for (int i = 0; i < 20; i++) ASSERT_FALSE(f.s->NonBlockingSendProto(Value(100)));
  // The opening frame took sequence 0 of the client's direction.
  StreamHeader h = Data(1);
  f.s->recvIncoming(&h, Frame(Bytes(30)));
  BytesValue got;
  ASSERT_FALSE(f.s->RecvProto(&got));
  auto frames = f.peer.wait(20);
  ASSERT_EQ(frames.size(), 20u);
  for (size_t i = 0; i < frames.size(); i++) {
    // The server's numbering starts at 0 and rises by one per message.
    EXPECT_EQ(frames[i].hdr.sequence(), static_cast<int64_t>(i));
    EXPECT_FALSE(frames[i].hdr.has_tokens());
    EXPECT_EQ(frames[i].pay, Bytes(100));
  }
}

// The server would permit itself 1000 tokens but the client grants 100, so 100 is the credit to
// spend. The client's direction is not flow-controlled, so grants play no part on the receiving
// side.
TEST(StreamTokens, ByteCountedGrantOf100) {
  serverFixture f(Desc(-2, 1000));
  ASSERT_FALSE(f.open(-1, 100));
  // A non-blocking send beyond the credit fails and leaves the stream open.
  EXPECT_EQ(f.s->NonBlockingSendProto(Value(101)), Canned().errNotEnoughTokens);
  EXPECT_FALSE(f.aborted());
  EXPECT_EQ(f.s->SendQuota(), std::make_pair(int64_t{100}, true));
  // Headers with no credit change nothing; a positive one adds.
  for (int64_t t : {0, -5}) {
    StreamHeader h;
    // numRecv is the next sequence number the stream expects. Control messages use up numbers as
    // well, so these two take 1 and 2.
    h.set_sequence(f.s->numRecv);
    h.set_tokens(t);
    h.set_pure_control_message(true);
    f.s->recvIncoming(&h, Frame(""));
  }
  EXPECT_EQ(f.s->SendQuota(), std::make_pair(int64_t{100}, true));
  // 60 of the 100 tokens are spent as soon as the message is queued, which leaves 40.
  ASSERT_FALSE(f.s->SendProto(Value(60)));
  EXPECT_EQ(f.s->SendQuota(), std::make_pair(int64_t{40}, true));

  // A blocking send waits for credit and goes once the peer grants it.
  std::thread sender([&] { EXPECT_FALSE(f.s->SendProto(Value(50))); });
  // Gives the thread time to reach its wait: 50 bytes do not fit into the 40 tokens left, so the
  // first message is still the one frame sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.peer.frames().size(), 1u);
  StreamHeader grant;
  grant.set_sequence(f.s->numRecv);
  // 40 left plus 60 granted makes 100; the waiting send takes 50, and 50 remain.
  grant.set_tokens(60);
  grant.set_pure_control_message(true);
  f.s->recvIncoming(&grant, Frame(""));
  // SendProto has taken its tokens once the thread has ended, so the quota read below is settled.
  sender.join();
  EXPECT_EQ(f.peer.wait(2).size(), 2u);
  EXPECT_EQ(f.s->SendQuota(), std::make_pair(int64_t{50}, true));

  // A blocking send larger than the initial grant can never go: it aborts.
  EXPECT_EQ(f.s->SendProto(Value(101)), Canned().errNotEnoughTokens);
  ExpectStatus(f.aborted(), rpcstatus::ZeroAPPSpace(), 1, "stream aborted: not enough tokens");
}

TEST(StreamTokens, ReceiverGrantsWhatTheApplicationTakes) {
  serverFixture f(Desc(1000, -2, "MESSAGE"));
  ASSERT_FALSE(f.open(4, -1, /*msgBased=*/true));
  for (int64_t seq = 1; seq <= 3; seq++) {
    StreamHeader h = Data(seq);
    // The 10-byte payload costs one token, since this stream counts messages.
    f.s->recvIncoming(&h, Frame(Bytes(10)));
  }
  // Set before the first message is taken, so that it governs the grants of all three.
  f.s->SetRecvQuotaUpdateThreshold(2);
  BytesValue got;
  for (int i = 0; i < 3; i++) ASSERT_FALSE(f.s->RecvProto(&got));
  f.s->AddRecvQuota(5);
  // Grants of 1 gather to the threshold of 2: one update of 2 after the
  // second message, then 1 + 5 with the explicit grant.
  auto frames = f.peer.wait(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].hdr.tokens(), 2);
  EXPECT_TRUE(frames[0].hdr.pure_control_message());
  // A grant has no payload at all, not an empty one.
  EXPECT_FALSE(frames[0].hasPayload);
  EXPECT_EQ(frames[1].hdr.tokens(), 6);
  // Grants take sequence numbers like other messages; this is the server's second, after 0.
  EXPECT_EQ(frames[1].hdr.sequence(), 1);
}

TEST(StreamReceive, OrderSecurityAndEndOfStream) {
  {
    serverFixture f(Desc(-2, -2));
    ASSERT_FALSE(f.open(-1, -1));
    // A second opening frame repeats sequence 0 where 1 is due. A gap or repeat cannot be
    // repaired, so the stream aborts.
    StreamHeader again = Opening(-1, -1);
    EXPECT_TRUE(f.s->recvIncoming(&again, Frame("")));
    ExpectStatus(f.aborted(), rpcstatus::RPCSpace(), 1, "stream out of order: want 1 got 0");
    // Later messages are dropped.
    StreamHeader h = Data(1);
    // Sequence 1 is the very number that was missing, yet the closed receiving side does not take
    // it.
    EXPECT_TRUE(f.s->recvIncoming(&h, Frame(Bytes(5))));
    BytesValue got;
    // Nothing is queued, so the receive returns the recorded abort status instead of waiting.
    EXPECT_EQ(status::FromError(f.s->RecvProto(&got)).first->msg,
              "stream out of order: want 1 got 0");
  }
  {
    serverFixture f(Desc(-2, -2));
    StreamHeader h = Opening(-1, -1);
    // The message must match the call's security level exactly: being signed on an unsigned call
    // is a mismatch as well. The check covers the opening frame.
    EXPECT_TRUE(f.s->recvIncoming(&h, Frame("", /*signed=*/true, /*encrypted=*/false)));
    ExpectStatus(f.aborted(), rpcstatus::RPCSpace(), 1,
                 "unexpected security level for stream message: call.signed/msg.signed = "
                 "false/true; call.encrypted/msg.encrypted =false/false");
  }
  {
    serverFixture f(Desc(-2, -2));
    ASSERT_FALSE(f.open(-1, -1));
    StreamHeader h;
    h.set_sequence(1);
    // No status is set, which reads as OK. An abort needs a failing status, so one with code 1 is
    // made in its place.
    h.set_end_of_stream(true);
    h.set_pure_control_message(true);
    EXPECT_TRUE(f.s->recvIncoming(&h, Frame("")));
    ExpectStatus(f.aborted(), rpcstatus::RPCSpace(), 1, "EndOfStream received with status OK");
  }
}

TEST(StreamReceive, QueuedMessagesComeBeforeTheAbortStatusAndEOF) {
  serverFixture f(Desc(-2, -2));
  ASSERT_FALSE(f.open(-1, -1));
  for (int64_t seq = 1; seq <= 2; seq++) {
    StreamHeader h = Data(seq);
    // Wire lengths 3 and 4 give values of 1 and 2 bytes, which tells the two messages apart when
    // they are received.
    f.s->recvIncoming(&h, Frame(Bytes(seq + 2)));
  }
  StreamHeader end;
  end.set_sequence(3);
  end.set_end_of_stream(true);
  end.set_pure_control_message(true);
  status::Status app(rpcstatus::APPSpace(), 7, "boom");
  status::ToProto(&app, end.mutable_status());
  // The receiving side closes at once, but the two messages already queued stay available.
  EXPECT_TRUE(f.s->recvIncoming(&end, Frame("")));
  BytesValue got;
  ASSERT_FALSE(f.s->RecvProto(&got));
  EXPECT_EQ(got.value().size(), 1u);
  ASSERT_FALSE(f.s->RecvProto(&got));
  EXPECT_EQ(got.value().size(), 2u);
  // The third receive finds the queue empty and gives the status the peer sent, with its space,
  // code and text.
  platform::Error err = f.s->RecvProto(&got);
  ExpectStatus(status::FromError(err).first, rpcstatus::APPSpace(), 7, "boom");

  // A plain end of data: the queued message, then EOF.
  serverFixture g(Desc(-2, -2));
  ASSERT_FALSE(g.open(-1, -1));
  StreamHeader last = Data(1);
  // The end mark rides on a data message here, so the side closes while that message is still to
  // be read.
  last.set_end_of_data(true);
  EXPECT_TRUE(g.s->recvIncoming(&last, Frame(Bytes(4))));
  ASSERT_FALSE(g.s->RecvProto(&got));
  EXPECT_EQ(got.value(), "xx");
  EXPECT_EQ(g.s->RecvProto(&got), platform::ErrEOF());
  // EOF stays: further receives give it again rather than waiting.
  EXPECT_EQ(g.s->RecvProto(&got), platform::ErrEOF());
}

TEST(StreamClose, CloseSendTwiceAndAbortOnAFinishedStream) {
  serverFixture f(Desc(-2, -2));
  ASSERT_FALSE(f.open(-1, -1));
  ASSERT_FALSE(f.s->SendProto(Value(8)));
  ASSERT_FALSE(f.s->CloseSend());
  // The first CloseSend closed the sending side, so a second one and a later send are refused
  // without sending a frame.
  EXPECT_EQ(f.s->CloseSend(), Canned().errStreamClosed);
  EXPECT_EQ(f.s->SendProto(Value(8)), Canned().errStreamClosed);
  auto frames = f.peer.wait(2);
  ASSERT_EQ(frames.size(), 2u);
  // The end of data is a message of its own, numbered after the data message at 0.
  EXPECT_EQ(frames[1].hdr.sequence(), 1);
  EXPECT_TRUE(frames[1].hdr.end_of_data());
  EXPECT_FALSE(frames[1].hasPayload);
  // The peer's end of data finishes the stream; its sender shuts down.
  StreamHeader h = Data(1);
  h.set_end_of_data(true);
  h.set_pure_control_message(true);
  EXPECT_TRUE(f.s->recvIncoming(&h, Frame("")));
  // With both directions closed the sender ends by itself; no abort is needed.
  f.s->waitSenderDone();
  // A finished stream ignores the abort: no status is recorded, the call is not cancelled and the
  // frame count stays at 2.
  f.s->Abort(platform::NewError("late"));
  EXPECT_FALSE(f.aborted());
  EXPECT_FALSE(f.call->cancelStatus.Load());
  EXPECT_EQ(f.peer.frames().size(), 2u);
}

// Code and canonical code are separate numberings: a cancellation is 6 in the RPC space and 1
// canonically, while a missed deadline is 4 in both. An error that already carries a status keeps
// it unchanged; a plain one is wrapped.
TEST(StreamAbort, StatusOfAnError) {
  struct Case {
    platform::Error err;
    status::SpacePtr space;
    int64_t code;
    std::string msg;
    status::Code canonical;
  };
  auto app = std::make_shared<status::Status>(rpcstatus::APPSpace(), 9, "app");
  const Case cases[] = {
      {platform::NewError("x"), rpcstatus::ZeroAPPSpace(), 1, "stream aborted: x", 2},
      {platform::ErrCanceled(), rpcstatus::RPCSpace(), 6, "", 1},
      {platform::ErrDeadlineExceeded(), rpcstatus::RPCSpace(), 4, "", 4},
      {status::Err(app), rpcstatus::APPSpace(), 9, "app", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    status::StatusPtr st = abortStatus(c.err);
    ExpectStatus(st, c.space, c.code, c.msg);
    EXPECT_EQ(status::CanonicalCode(st.get()), c.canonical);
  }
}

TEST(StreamAbortDeathTest, NoErrorIsFatal) {
  fakePeer peer;
  CallRef c = NewCall(&peer);
  // Built directly, so no sender task is started: a death test runs its statement in a child
  // process and is best begun without extra threads.
  auto s = std::make_shared<streamImpl>(c.get(), false);
  EXPECT_DEATH(s->Abort(platform::Error()), "Abort called with nil error");
}

TEST(StreamAbort, CancellingTheServerCallAbortsItsStream) {
  serverFixture f(Desc(-2, -2));
  ASSERT_FALSE(f.open(-1, -1));
  BytesValue got;
  std::thread reader([&] {
    platform::Error err = f.s->RecvProto(&got);
    EXPECT_TRUE(rpcstatus::IsCode(err, rpcstatus::kCancelled));
  });
  // It does not matter whether the reader is already waiting: the abort wakes a waiting receive,
  // and a later one finds the recorded status.
  f.call->cancelServerCall(Canned().statusCancelled);
  reader.join();
  ExpectStatus(f.aborted(), rpcstatus::RPCSpace(), 6, "");
  EXPECT_TRUE(f.call->ctx->Err());
  auto frames = f.peer.wait(1);
  // One cancellation sends one abort frame, although both the call and the stream are ended by it.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].hdr.end_of_stream());
  EXPECT_EQ(frames[0].hdr.status().code(), 6);
  // The abort is the last response of the call, so it goes out marked as final.
  EXPECT_TRUE(frames[0].final);
}

TEST(StreamClient, OpensSendsAndGrantsThroughTheClientPath) {
  fakePeer peer;
  CallRef c = NewCall(&peer);
  StreamDesc sd = Desc(100, 20);
  // The client may send 100 bytes and grants the server 20; both numbers travel in the opening
  // header.
  streamRef s = newClientStream(c.get(), &sd);
  StreamHeader open = s->openingHeader();
  EXPECT_EQ(open.sequence(), 0);
  EXPECT_EQ(open.initial_client_tokens(), 100);
  EXPECT_EQ(open.initial_server_tokens(), 20);
  EXPECT_FALSE(open.message_based_tokens());
  EXPECT_TRUE(open.pure_control_message());
  EXPECT_EQ(s->SendQuota(), std::make_pair(int64_t{100}, true));
  // The credit can be spent before any answer from the server: 100 - 30 leaves 70.
  ASSERT_FALSE(s->SendProto(Value(30)));
  EXPECT_EQ(s->SendQuota(), std::make_pair(int64_t{70}, true));
  {
    // The client's response handling holds the call's mutex.
    std::lock_guard<std::mutex> l(c->mu);
    // The server's numbering starts at 0, unlike the client's.
    StreamHeader h = Data(0);
    EXPECT_FALSE(s->recvIncoming(&h, Frame(Bytes(12))));
  }
  BytesValue got;
  // Taking the 12-byte message gives its 12 tokens back, which go out as a grant in the client's
  // next frame.
  ASSERT_FALSE(s->RecvProto(&got));
  auto frames = peer.wait(2);
  ASSERT_EQ(frames.size(), 2u);
  // Sequence 0 belongs to the opening request, which openingHeader describes but this test does
  // not send.
  EXPECT_EQ(frames[0].hdr.sequence(), 1);
  EXPECT_EQ(frames[0].pay, Bytes(30));
  EXPECT_EQ(frames[1].hdr.sequence(), 2);
  EXPECT_EQ(frames[1].hdr.tokens(), 12);
  s->Abort(platform::ErrCanceled());
  s->waitSenderDone();
  // The abort adds the third and last frame, after the data and the grant.
  frames = peer.wait(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[2].hdr.end_of_stream());
  EXPECT_EQ(frames[2].hdr.status().code(), 6);
  // A client stream does not cancel a server call.
  EXPECT_FALSE(c->cancelStatus.Load());
}

TEST(StreamForms, TextHtmlFeatureBitsAndPeer) {
  serverFixture f(Desc(-2, -2, "MESSAGE"));
  // The client's direction has no flow control and the server's has 7 tokens, the number the HTML
  // form shows.
  ASSERT_FALSE(f.open(-1, 7, /*msgBased=*/true));
  EXPECT_EQ(f.s->String(), "rpc.streamImpl(rpc.Call(/S.Echo, #000000000000002a, server))");
  EXPECT_EQ(f.s->HTML().str(), "<i>RPC: [Stream Flow] Available Tokens:7</i>");
  auto bit = [](int n) { return rpcstats::PlinketFeature{1} << n; };
  // The same facts use different bits on each side: message-counted tokens are bit 25 on the
  // server and bit 2 on the client, 23 lower.
  EXPECT_EQ(f.s->featureBits(false), bit(25));
  EXPECT_EQ(f.s->featureBits(true), bit(2));
  f.s->Abort(platform::NewError("x"));  // ZERO_APP 1
  // An abort with an application status adds its bit to the flow-control bit instead of replacing
  // it.
  EXPECT_EQ(f.s->featureBits(false), bit(23) | bit(25));

  serverFixture g(Desc(-2, -2));
  ASSERT_FALSE(g.open(-1, 7));
  g.s->Abort(platform::ErrCanceled());  // RPC 6
  // Byte-counted tokens and an abort with an RPC status use other bits than the stream above: 26
  // and 24 here, 3 and 1 on the client.
  EXPECT_EQ(g.s->featureBits(false), bit(24) | bit(26));
  EXPECT_EQ(g.s->featureBits(true), bit(1) | bit(3));
  // The call reports its stream's bits as its own.
  EXPECT_EQ(internal::featureBits(*g.call), bit(24) | bit(26));

  // A second initPeer is a fault of the caller: logged, then overwritten.
  class capture : public logsink::Text {
   public:
    // Replaces the process's text sinks and keeps the old ones, which the destructor puts back so
    // that later tests log as before.
    capture() { saved_ = logsink::ReplaceTextSinksForTest({this}); }
    ~capture() override { logsink::ReplaceTextSinksForTest(saved_); }
    logsink::WriteResult Emit(const logsink::Meta& m, std::string_view line) override {
      // Lines below ERROR are dropped, so an empty list means that no fault was logged.
      if (m.severity == logsink::Severity::ERROR) errors.emplace_back(line);
      return {static_cast<int>(line.size()), platform::Error()};
    }
    bool Enabled(const logsink::Meta&) override { return true; }
    std::vector<std::string> errors;

   private:
    std::vector<logsink::Text*> saved_;
  } cap;
  rpctypes::Peer a, b;
  a.User = "alice";
  b.User = "bob";
  // The third element says whether the identity is known; before initPeer it is not.
  EXPECT_FALSE(std::get<2>(g.s->Peer()));
  g.s->initPeer(std::nullopt, a);
  EXPECT_TRUE(cap.errors.empty());
  g.s->initPeer(std::nullopt, b);
  ASSERT_EQ(cap.errors.size(), 1u);
  EXPECT_NE(cap.errors[0].find("BUG: rpc.Call(/S.Echo, #000000000000002a, server): peer already "
                               "inited for stream"),
            std::string::npos)
      << cap.errors[0];
  // The second identity wins in spite of the logged fault.
  EXPECT_EQ(std::get<0>(g.s->Peer()).User, "bob");
}

// A legacy wrapper type: {stream_message, result_message} over BytesValue
// and StringValue.
struct legacyTypes {
  // The pool lies over the generated one, so the wrapper file can depend on the compiled
  // wrappers.proto. The factory refers to the pool and is declared after it, so it is destroyed
  // first.
  google::protobuf::DescriptorPool pool{google::protobuf::DescriptorPool::generated_pool()};
  google::protobuf::DynamicMessageFactory factory{&pool};
  const google::protobuf::Descriptor* wrapper = nullptr;
  legacyTypes() {
    google::protobuf::FileDescriptorProto fp;
    fp.set_name("streamtest/legacy.proto");
    fp.set_package("streamtest");
    fp.add_dependency("google/protobuf/wrappers.proto");
    auto* m = fp.add_message_type();
    m->set_name("Wrapper");
    auto add = [&](const char* name, int n, const char* type) {
      auto* f = m->add_field();
      f->set_name(name);
      f->set_number(n);
      f->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
      f->set_type(google::protobuf::FieldDescriptorProto::TYPE_MESSAGE);
      f->set_type_name(type);
    };
    add("stream_message", 1, ".google.protobuf.BytesValue");
    add("result_message", 2, ".google.protobuf.StringValue");
    // Has a stream_message field but no result_message, which is what the receive must refuse.
    auto* other = fp.add_message_type();
    other->set_name("NotAWrapper");
    auto* f = other->add_field();
    f->set_name("stream_message");
    f->set_number(1);
    f->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    f->set_type(google::protobuf::FieldDescriptorProto::TYPE_BYTES);
    google::protobuf::BytesValue::descriptor();  // the dependency is in the generated pool
    pool.BuildFile(fp);
    wrapper = pool.FindMessageTypeByName("streamtest.Wrapper");
  }
  // `name` is the full name of a type built above. The message depends on the factory, so it must
  // be destroyed before this struct.
  std::unique_ptr<google::protobuf::Message> make(const char* name) {
    return std::unique_ptr<google::protobuf::Message>(
        factory.GetPrototype(pool.FindMessageTypeByName(name))->New());
  }
};

TEST(StreamLegacy, StreamingResponseAndWrapperMessages) {
  fakePeer peer;
  CallRef c = NewCall(&peer);
  StreamDesc sd = Desc(-2, -2);
  // A result type that differs from the stream's message type; the table below depends on that
  // difference.
  sd.LegacyResultType = &google::protobuf::StringValue::default_instance();
  c->sd = &sd;
  c->streaming = true;

  struct Case {
    const char* name;
    std::function<void(::RPC_Response&)> fill;
    int64_t seq;
    bool endOfData, pure, endOfStream;
  };
  // A response marked not final is plain data. One without the mark is final and ends the data;
  // with a differing result type it counts as control, not as a stream message. A failed response
  // ends the whole stream and carries its status along.
  const Case cases[] = {
      {"intermediate",
       [](::RPC_Response& r) {
         r.set_seqno(3);
         r.set_final_response(false);
       },
       3, false, false, false},
      {"final", [](::RPC_Response& r) { r.set_seqno(4); }, 4, true, true, false},
      {"error",
       [](::RPC_Response& r) {
         status::Status st(rpcstatus::APPSpace(), 5, "bad");
         rpcschema::MarshalStatus(&r, &st, false);
       },
       0, true, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ::RPC_Response r;
    k.fill(r);
    StreamHeader h = streamingResponse(c.get(), r);
    EXPECT_EQ(h.sequence(), k.seq);
    EXPECT_EQ(h.end_of_data(), k.endOfData);
    EXPECT_EQ(h.pure_control_message(), k.pure);
    EXPECT_EQ(h.end_of_stream(), k.endOfStream);
    if (k.endOfStream) {
      EXPECT_EQ(h.status().code(), 5);
      EXPECT_EQ(h.status().message(), "bad");
    }
  }
  // The highest number seen stays on the call: the failed response had no seqno and did not reset
  // it.
  EXPECT_EQ(c->seqno, 4);
  // With the result type equal to the stream's type the last message is data.
  sd.LegacyResultType = &BytesValue::default_instance();
  ::RPC_Response final;
  EXPECT_FALSE(streamingResponse(c.get(), final).pure_control_message());

  // A wrapper takes "stream_message" and, for the last one, "result_message".
  legacyTypes t;
  // Back to the differing type, so that the last message is decoded as a result and not as stream
  // data.
  sd.LegacyResultType = &google::protobuf::StringValue::default_instance();
  fakePeer p2;
  CallRef cc = NewCall(&p2);
  streamRef s = newClientStream(cc.get(), &sd);
  google::protobuf::StringValue result;
  result.set_value("done");
  {
    std::lock_guard<std::mutex> l(cc->mu);
    StreamHeader h0 = Data(0);
    s->recvIncoming(&h0, Frame(Bytes(5)));
    StreamHeader h1 = Data(1);
    // The end of data marks this payload as the result; its bytes encode a StringValue, not the
    // stream's BytesValue.
    h1.set_end_of_data(true);
    s->recvIncoming(&h1, Frame(result.SerializeAsString()));
  }
  auto w = t.make("streamtest.Wrapper");
  ASSERT_FALSE(s->RecvProto(w.get()));
  const auto* refl = w->GetReflection();
  EXPECT_TRUE(refl->HasField(*w, t.wrapper->FindFieldByName("stream_message")));
  ASSERT_FALSE(s->RecvProto(w.get()));
  const google::protobuf::Message& rm =
      refl->GetMessage(*w, t.wrapper->FindFieldByName("result_message"));
  // The wrapper's field belongs to a dynamic type and cannot be cast to the compiled StringValue,
  // so the encoded bytes are compared.
  EXPECT_EQ(rm.SerializeAsString(), result.SerializeAsString());
  EXPECT_EQ(s->RecvProto(w.get()), platform::ErrEOF());
  // The server's direction has ended but the client's is still open; the abort closes it so that
  // the sender can end.
  s->Abort(platform::ErrCanceled());
  s->waitSenderDone();

  // A type without both fields is refused and aborts the stream.
  fakePeer p3;
  CallRef c3 = NewCall(&p3);
  streamRef s3 = newClientStream(c3.get(), &sd);
  {
    std::lock_guard<std::mutex> l(c3->mu);
    StreamHeader h0 = Data(0);
    s3->recvIncoming(&h0, Frame(Bytes(5)));
  }
  // The message queued above is well formed; the refusal comes from the type the caller asks to
  // decode into.
  auto bad = t.make("streamtest.NotAWrapper");
  platform::Error err = s3->RecvProto(bad.get());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "incompatible legacy stream message: underlying message must have StreamMessage and "
            "ResultMessage fields, got streamtest.NotAWrapper");
  s3->waitSenderDone();  // the abort went out to p3
  // Declared after the stream, so the mutex is released before the stream reference goes away.
  std::lock_guard<std::mutex> l(s3->mu);
  EXPECT_TRUE(s3->abortStatus);
}

TEST(StreamServerGlue, HandlerSuccessClosesAndAnErrorAborts) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    fakePeer peer;
    CallRef c = NewCall(&peer);
    StreamDesc sd = Desc(-2, -2);
    streamRef s = newServerStream(c.get(), &sd);
    // An echo handler: every message back, then success or an error.
    StreamHandler echo = [fail](const platform::ContextPtr&, const std::any&, Stream* st) {
      BytesValue v;
      for (;;) {
        platform::Error err = st->RecvProto(&v);
        // EOF is the peer's normal end and leads to the handler's result; another error is
        // returned and aborts the stream.
        if (err == platform::ErrEOF()) break;
        if (err) return err;
        if (platform::Error e = st->SendProto(v)) return e;
      }
      return fail ? platform::NewError("handler failed") : platform::Error();
    };
    // serverHandler returns only after the handler and the sender are done, and the handler needs
    // the frames fed below, so it runs on its own thread.
    std::thread handler([&] { serverHandler(c.get(), echo, std::any()); });
    // Neither direction is flow-controlled, so the echo is not held up and no grant frames mix
    // into the count below.
    StreamHeader open = Opening(-1, -1);
    s->recvIncoming(&open, Frame(""));
    StreamHeader d1 = Data(1);
    s->recvIncoming(&d1, Frame(Bytes(6)));
    StreamHeader end = Data(2);
    end.set_end_of_data(true);
    end.set_pure_control_message(true);
    s->recvIncoming(&end, Frame(""));
    handler.join();
    // serverHandler waited for the sender, so the list is complete after the join and needs no
    // bounded wait.
    auto frames = peer.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].pay, Bytes(6));
    // The echo goes out in both rounds; the second frame differs. A failure sends an abort with
    // the wrapped error and cancels the call, while success sends a plain end of data.
    if (fail) {
      EXPECT_TRUE(frames[1].hdr.end_of_stream());
      EXPECT_EQ(frames[1].hdr.status().message(), "stream aborted: handler failed");
      ExpectStatus(c->cancelStatus.Load(), rpcstatus::ZeroAPPSpace(), 1,
                   "stream aborted: handler failed");
    } else {
      EXPECT_TRUE(frames[1].hdr.end_of_data());
      EXPECT_FALSE(c->cancelStatus.Load());
    }
    EXPECT_TRUE(c->ctx->Err());  // the server call has ended
    EXPECT_TRUE(s->senderEnded());
  }
}

}  // namespace
}  // namespace zb::rpc
