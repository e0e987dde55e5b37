// Streams served by the test server in a process of its own, driven frame by
// frame from this process: the opening request, stream messages both ways,
// grants, half-closes and aborts, each with and without the test security
// protocol.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "observe/rpcstats/rpcstats.h"
#include "platform/fmt.h"
#include "platform/grpc/client.h"
#include "platform/prototext/codec.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/dial.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpc/rpctesting/teststream.h"
#include "rpctest/testservice.pb.h"

namespace zb::rpctesting {
// The core this test world drives.
using namespace ::zb::rpc;
namespace {

using ::rpc::StreamHeader;
using rpctest::StreamRequest;
using rpctest::StreamResponse;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using twoprocess::Bytes;
using twoprocess::Secret;
using testServer = twoprocess::serverProcess;

// One frame the server sent.
struct frame {
  RPC_Response h;
  std::string pay;
  bool signed_ = false;
  bool encrypted = false;
};

// A dialled connection whose frames a reader thread collects, and the
// client's half of one stream on it: the opening request and its messages,
// numbered from 1.
class streamCaller {
 public:
  streamCaller(const std::string& addr, const std::string& security)
      : secure_(!security.empty()), conn_(addr, security) {
    conn_.Dial();
    EXPECT_FALSE(conn_.st) << conn_.st->msg;
    if (conn_.c) reader_ = std::thread([this] { Read(); });
  }
  ~streamCaller() {
    if (conn_.c) conn_.c->close();
    if (reader_.joinable()) reader_.join();
    conn_.c.reset();
  }

  // Writes one request frame, protected as the connection is unless
  // `plain`.
  void Send(RPC_Request& hdr, const google::protobuf::Message* pay, bool plain = false) {
    Message* m = msgalloc(1024);
    m->signed_ = m->encrypted = secure_ && !plain;
    writeRPCResp w = writeRPC(conn_.c.get(), platform::Background(), m, &hdr, pay, std::nullopt,
                              nullptr, nullptr, false, false, nullptr, nullptr);
    msgfree(m);
    ASSERT_FALSE(w.st && w.st->code != 0) << w.st->msg;
  }

  void Open(std::string_view stream, int64_t client, int64_t server, bool messages = false) {
    RPC_Request hdr;
    hdr.set_type(RPC_Request::REQUEST);
    hdr.set_id(id_);
    hdr.set_method("/rpctest.TestService/" + std::string(stream));
    StreamHeader* sh = hdr.mutable_stream_header();
    sh->set_sequence(0);
    sh->set_initial_client_tokens(client);
    sh->set_initial_server_tokens(server);
    sh->set_message_based_tokens(messages);
    sh->set_pure_control_message(true);
    Send(hdr, nullptr);
  }
  // A stream message with the next sequence number (unless `seq` says
  // otherwise).
  void SendStream(const StreamHeader& sh, const google::protobuf::Message* pay = nullptr,
                  bool plain = false) {
    RPC_Request hdr;
    hdr.set_type(RPC_Request::STREAM_MESSAGE);
    hdr.set_id(id_);
    *hdr.mutable_stream_header() = sh;
    if (!sh.has_sequence()) hdr.mutable_stream_header()->set_sequence(seq_++);
    Send(hdr, pay, plain);
  }
  void Data(const StreamRequest& q) { SendStream(StreamHeader(), &q); }
  void Grant(int64_t n) {
    StreamHeader sh;
    sh.set_tokens(n);
    sh.set_pure_control_message(true);
    SendStream(sh);
  }
  void CloseSend() {
    StreamHeader sh;
    sh.set_end_of_data(true);
    sh.set_pure_control_message(true);
    SendStream(sh);
  }
  void Abort(int64_t code, std::string msg) {
    StreamHeader sh;
    sh.set_end_of_stream(true);
    sh.set_pure_control_message(true);
    status::Status st(rpcstatus::APPSpace(), code, std::move(msg));
    status::ToProto(&st, sh.mutable_status());
    SendStream(sh);
  }

  // The next frame, or none when nothing comes within `wait`. Every frame
  // of the stream must carry the call's id, the next sequence number of the
  // server's direction and the connection's protection.
  std::optional<frame> Next(milliseconds wait = seconds(10)) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, wait, [&] { return !frames_.empty() || done_; }) || frames_.empty()) {
      return std::nullopt;
    }
    frame f = std::move(frames_.front());
    frames_.pop_front();
    EXPECT_EQ(f.h.id(), id_);
    EXPECT_EQ(f.h.type(), RPC_Request::STREAM_MESSAGE);
    EXPECT_EQ(f.h.stream_header().sequence(), serverSeq_++);
    EXPECT_EQ(f.encrypted, secure_);
    EXPECT_EQ(f.signed_, secure_);
    return f;
  }

  // What the next `n` frames are (fewer when the stream's last frame, an
  // end of data or of stream, comes first): "G<tokens>" for a grant,
  // "D<payload bytes>" for data, "N:<note>" for a note, "EOD", and
  // "EOS:<code>:<message>". Grants are left out with `grants` false.
  std::vector<std::string> Take(size_t n = SIZE_MAX, bool grants = true) {
    std::vector<std::string> out;
    while (out.size() < n) {
      std::optional<frame> f = Next();
      if (!f) return out;
      const StreamHeader& sh = f->h.stream_header();
      if (sh.end_of_stream()) {
        status::StatusPtr st = status::FromProto(sh.status());
        out.push_back(platform::Sprintf("EOS:%d:%s", st ? st->code : 0, st ? st->msg : ""));
        return out;
      }
      if (sh.tokens() > 0 && grants) out.push_back(platform::Sprintf("G%d", sh.tokens()));
      if (!sh.pure_control_message()) {
        StreamResponse r;
        EXPECT_FALSE(prototext::Unmarshal(f->pay, &r));
        out.push_back(r.has_note() ? "N:" + r.note() : platform::Sprintf("D%d", f->pay.size()));
      }
      if (sh.end_of_data()) {
        out.push_back("EOD");
        return out;
      }
    }
    return out;
  }
  // Whether nothing comes for a while.
  bool Quiet() { return !Next(milliseconds(300)).has_value(); }

  uint64_t id() const { return id_; }

 private:
  void Read() {
    for (;;) {
      frame f;
      readRPCReq rr = startReadRPC(conn_.c.get(), &f.h);
      auto [m, err] = finishReadRPC(conn_.c.get(), &f.h, rr.msg, rr.n, rr.err);
      if (err) break;
      f.pay.assign(reinterpret_cast<const char*>(m->pay.data()), m->pay.size());
      f.signed_ = m->signed_;
      f.encrypted = m->encrypted;
      msgfree(m);
      std::lock_guard<std::mutex> l(mu_);
      frames_.push_back(std::move(f));
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> l(mu_);
    done_ = true;
    cv_.notify_all();
  }

  bool secure_;
  twoprocess::dialedConn conn_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<frame> frames_;
  bool done_ = false;
  uint64_t id_ = 5;
  int64_t seq_ = 1;
  int64_t serverSeq_ = 0;
};

class StreamServeTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::string security() const { return GetParam(); }
  bool secure() const { return !GetParam().empty(); }
  std::string note(int n) const {
    return platform::Sprintf("N:eof after %d encrypted=%t", n, secure());
  }
};

// A grant of 2 messages' worth lets the server echo two of five requests;
// the third waits until the client grants one more, the rest until it
// grants plenty. Each request the handler takes is granted back at once.
TEST_P(StreamServeTest, EchoWaitsForGrants) {
  testServer srv;
  struct Case {
    std::string_view stream;
    bool messages;
    int64_t grant;
    int64_t cost;  // of one 40-byte echo
  } cases[] = {
      {teststream::kEchoBytes, false, 100, 40},
      {teststream::kEchoMessages, true, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    streamCaller a(srv.addr, security());
    a.Open(c.stream, c.grant, c.grant, c.messages);
    for (int i = 0; i < 5; ++i) a.Data(Bytes(40));
    const std::string g = platform::Sprintf("G%d", c.cost);
    EXPECT_THAT(a.Take(5), ElementsAre(g, "D40", g, "D40", g));
    EXPECT_TRUE(a.Quiet());
    a.Grant(c.cost);
    EXPECT_THAT(a.Take(2), ElementsAre("D40", g));
    EXPECT_TRUE(a.Quiet());
    a.Grant(10 * c.cost);
    a.CloseSend();
    // Grants for a direction the client has closed may be left out.
    EXPECT_THAT(a.Take(SIZE_MAX, false), ElementsAre("D40", "D40", note(5), "EOD"));
  }
  EXPECT_TRUE(srv.WaitEnds(2));
  EXPECT_EQ(srv.Count("stream_last_code"), 0);
  EXPECT_EQ(srv.Count("stream_last_recv"), 5);
  EXPECT_EQ(srv.Count("runs_EchoBytes"), 1);
  EXPECT_EQ(srv.Count("runs_EchoMessages"), 1);
}

TEST_P(StreamServeTest, UnlimitedEchoNeverWaitsNorGrants) {
  testServer srv;
  streamCaller a(srv.addr, security());
  a.Open(teststream::kEchoUnlimited, -1, -1);
  for (int i = 0; i < 10; ++i) a.Data(Bytes(100));
  a.CloseSend();
  std::vector<std::string> want(10, "D100");
  want.push_back(note(10));
  want.push_back("EOD");
  EXPECT_EQ(a.Take(), want);
}

// The server refuses openings that would take flow control beyond what it
// permits, or off, or count in another unit.
TEST_P(StreamServeTest, RefusedOpenings) {
  testServer srv;
  struct Case {
    int64_t client;
    bool messages;
    std::string want;
  } cases[] = {
      {101, false, "EOS:13:client requests 101 initial tokens but server permits at most 100"},
      {-1, false, "EOS:13:client requests -1 initial tokens but server permits at most 100"},
      {100, true, "EOS:13:client token unit (bytes=false) doesn't match server's (bytes=true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    streamCaller a(srv.addr, security());
    a.Open(teststream::kEchoBytes, c.client, 100, c.messages);
    EXPECT_THAT(a.Take(), ElementsAre(c.want));
  }
  // What is permitted is adopted: a smaller grant holds the client to it.
  streamCaller a(srv.addr, security());
  a.Open(teststream::kEchoBytes, 10, 100);
  a.Data(Bytes(10));
  EXPECT_THAT(a.Take(2), ElementsAre("G10", "D10"));
  a.CloseSend();
  EXPECT_THAT(a.Take(), ElementsAre(note(1), "EOD"));
}

TEST_P(StreamServeTest, ConfiguredGrantIsTheLimit) {
  testServer srv({"-streamgrant=70000"});
  streamCaller a(srv.addr, security());
  a.Open(teststream::kEchoBytes, 70001, 70000);
  EXPECT_THAT(a.Take(),
              ElementsAre("EOS:13:client requests 70001 initial tokens but server permits at "
                          "most 70000"));
  streamCaller b(srv.addr, security());
  b.Open(teststream::kEchoBytes, 70000, 70000);
  StreamRequest big;
  big.set_data(std::string(65536, 'b'));
  b.Data(big);
  EXPECT_THAT(b.Take(2), ElementsAre("G65540", "D65540"));
  b.CloseSend();
  EXPECT_THAT(b.Take(), ElementsAre(note(1), "EOD"));
}

// The server closes its side first: the client sees its queued echoes, then
// the end of data, and its own direction stays open and granted.
TEST_P(StreamServeTest, ServerHalfClose) {
  testServer srv;
  streamCaller a(srv.addr, security());
  a.Open(teststream::kEchoBytes, 100, 100);
  a.Data(Bytes(44, StreamRequest::CLOSE, 2));
  EXPECT_THAT(a.Take(), ElementsAre("G48", "D44", "D44", "EOD"));
  a.Data(Bytes(40));
  a.Data(Bytes(40));
  EXPECT_THAT(a.Take(2), ElementsAre("G40", "G40"));
  a.CloseSend();
  ASSERT_TRUE(srv.WaitEnds(1));
  EXPECT_EQ(srv.Count("stream_last_code"), 0);
  EXPECT_EQ(srv.Count("stream_last_recv"), 3);
  EXPECT_TRUE(a.Quiet());
}

TEST_P(StreamServeTest, AbortsAndFailuresReachThePeer) {
  testServer srv;
  int ends = 0;
  // The client aborts: the server's handler gets the client's status, and
  // the server's stream answers with it.
  {
    streamCaller a(srv.addr, security());
    a.Open(teststream::kEchoBytes, 100, 100);
    a.Data(Bytes(40));
    EXPECT_THAT(a.Take(2), ElementsAre("G40", "D40"));
    a.Abort(42, "client gave up");
    EXPECT_THAT(a.Take(), ElementsAre("EOS:42:client gave up"));
    ASSERT_TRUE(srv.WaitEnds(++ends));
    EXPECT_EQ(srv.Count("stream_last_code"), 42);
    EXPECT_EQ(srv.Count("stream_last_recv"), 1);
  }
  struct Case {
    StreamRequest::Action action;
    std::string want;
    int code;  // what the handler's stream reported to it
  } cases[] = {
      {StreamRequest::ABORT, "EOS:8:aborted by the server", 8},
      {StreamRequest::FAIL, "EOS:7:boom", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    streamCaller a(srv.addr, security());
    a.Open(teststream::kEchoBytes, 100, 100);
    a.Data(Bytes(40));
    a.Data(Bytes(40, c.action));
    // The grant for the second request may or may not beat the abort.
    EXPECT_THAT(a.Take(SIZE_MAX, false), ElementsAre("D40", c.want));
    // What the client sends after the end is dropped.
    a.Data(Bytes(40));
    EXPECT_TRUE(a.Quiet());
    ASSERT_TRUE(srv.WaitEnds(++ends));
    EXPECT_EQ(srv.Count("stream_last_code"), c.code);
  }
}

// Frames that break the stream's rules abort it with the reason.
TEST_P(StreamServeTest, BrokenStreamMessagesAbort) {
  testServer srv;
  {
    streamCaller a(srv.addr, security());
    a.Open(teststream::kEchoUnlimited, -1, -1);
    StreamHeader skip;
    skip.set_sequence(2);
    StreamRequest q = Bytes(10);
    a.SendStream(skip, &q);
    EXPECT_THAT(a.Take(), ElementsAre("EOS:1:stream out of order: want 1 got 2"));
  }
  {
    streamCaller a(srv.addr, security());
    a.Open(teststream::kEchoUnlimited, -1, -1);
    StreamRequest q = Bytes(10);
    // Protected as the call is not.
    a.SendStream(StreamHeader(), &q, /*plain=*/secure());
    if (secure()) {
      std::vector<std::string> got = a.Take();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_THAT(got[0], HasSubstr("EOS:1:unexpected security level for stream message: "
                                    "call.signed/msg.signed = true/false; "
                                    "call.encrypted/msg.encrypted =true/false"));
    } else {
      EXPECT_THAT(a.Take(1), ElementsAre("D10"));
    }
  }
  {
    // A cancel request ends the stream as the client's cancel.
    streamCaller a(srv.addr, security());
    a.Open(teststream::kEchoUnlimited, -1, -1);
    RPC_Request cancel;
    cancel.set_type(RPC_Request::CANCEL_REQUEST);
    cancel.set_id(a.id());
    a.Send(cancel, nullptr);
    EXPECT_THAT(a.Take(), ElementsAre("EOS:6:cancelled by client"));
  }
  EXPECT_TRUE(srv.WaitEnds(3));
}

// A dropped connection ends the handlers of its streams.
TEST_P(StreamServeTest, ClosedConnectionEndsTheHandler) {
  testServer srv;
  {
    streamCaller a(srv.addr, security());
    a.Open(teststream::kEchoBytes, 100, 100);
    a.Data(Bytes(40));
    EXPECT_THAT(a.Take(2), ElementsAre("G40", "D40"));
  }
  ASSERT_TRUE(srv.WaitEnds(1));
  EXPECT_EQ(srv.Count("stream_last_code"), rpcstatus::kUnreachable);
}

TEST_P(StreamServeTest, ServerStreamRepeatsOneRequest) {
  testServer srv;
  streamCaller a(srv.addr, security());
  a.Open(teststream::kRepeat, 4096, 4096);
  StreamRequest q;
  q.set_data("r");
  q.set_count(4);
  a.Data(q);
  a.CloseSend();
  std::vector<std::pair<std::string, int>> got;
  std::optional<frame> f;
  while ((f = a.Next())) {
    const StreamHeader& sh = f->h.stream_header();
    ASSERT_FALSE(sh.end_of_stream());
    if (!sh.pure_control_message()) {
      StreamResponse r;
      ASSERT_FALSE(prototext::Unmarshal(f->pay, &r));
      got.emplace_back(r.data(), r.index());
    }
    if (sh.end_of_data()) break;
  }
  ASSERT_TRUE(f);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, int>{"r", 0}, std::pair{"r", 1},
                               std::pair{"r", 2}, std::pair{"r", 3}));

  // Without a request there is nothing to repeat.
  streamCaller b(srv.addr, security());
  b.Open(teststream::kRepeat, 4096, 4096);
  b.CloseSend();
  EXPECT_THAT(b.Take(), ElementsAre("EOS:2:repeat: no request"));
}

// The gRPC counterpart of the echo, on its own port of the same process.
TEST(GRPCStreamTest, EchoesUntilTheClientCloses) {
  testServer srv({"-grpcstream"});
  const int port = srv.Count("grpcstream_port");
  ASSERT_GT(port, 0);
  auto ch = rpcstack::Channel::Dial(platform::Sprintf("127.0.0.1:%d", port),
                                    grpc::InsecureChannelCredentials());
  ASSERT_TRUE(ch.ok()) << ch.error().message();
  rpcstack::ServiceDesc d = teststream::GRPCDesc();
  auto st = (*ch)->NewStream(platform::Background(), d.streams[0], teststream::kGRPCChat, {});
  ASSERT_TRUE(st.ok()) << st.error().message();
  for (size_t size : {size_t{100}, size_t{65536}}) {
    StreamRequest q;
    q.set_data(std::string(size, 'g'));
    ASSERT_FALSE((*st)->SendMsg(q));
    StreamResponse r;
    ASSERT_FALSE((*st)->RecvMsg(&r));
    EXPECT_EQ(r.data(), q.data());
  }
  ASSERT_FALSE((*st)->CloseSend());
  StreamResponse r;
  EXPECT_EQ((*st)->RecvMsg(&r), platform::ErrEOF());
  // Without the knob there is no gRPC server.
  testServer plain;
  EXPECT_EQ(plain.Count("grpcstream_port"), 0);
}

INSTANTIATE_TEST_SUITE_P(Security, StreamServeTest,
                         ::testing::Values("", std::string(loopbacktest::kProtocol)),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           return p.param.empty() ? std::string("Plain") : std::string("Loopback");
                         });

}  // namespace
}  // namespace zb::rpctesting
