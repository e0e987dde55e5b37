// The stream layer alone, in one process: a server stream whose frames go
// straight to a client stream's receive path, and whose token updates come
// back the same way, with byte-counted tokens. It measures what the token
// accounting, the sender tasks and the queues cost per message, apart from
// any connection.
#include <benchmark/benchmark.h>

#include <google/protobuf/wrappers.pb.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/rpc/rpc.pb.h"
#include "net/rpc/stream.pb.h"
#include "platform/context.h"
#include "platform/error.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/server.h"
#include "rpc/rpc/stream.h"

namespace zb::rpc {
namespace {

// Each call's conn field points at the other side's stream.
struct wire {
  streamImpl* other = nullptr;
};
// The pointer NewCall stored is cast back to its real type; no operation installed here uses it as
// a conn.
wire* ofConn(conn* c) { return reinterpret_cast<wire*>(c); }

// The receiving stream takes ownership of the message, so the payload is copied into a buffer of
// its own rather than pointing at the sender's bytes.
Message* Frame(std::string_view pay) {
  Message* m = msgalloc(pay.size());
  if (!pay.empty()) std::memcpy(m->buf.data(), pay.data(), pay.size());
  m->pay = m->buf.span();
  return m;
}

void InstallLoopback() {
  // The send paths are process-wide and the benchmark function runs many times, so later runs
  // return early.
  static bool installed = false;
  if (installed) return;
  installed = true;
  serverConnOps ops;
  ops.takeVersionUnsent = [](conn*) { return false; };
  ops.sendResponseExtensionsOnAbortedStream = [](conn*) { return false; };
  ops.writeRPC = [](conn* c, Message*, ::RPC_Response* h, const google::protobuf::Message*,
                    std::optional<std::string_view> pay, const Call&, bool) {
    streamImpl* client = ofConn(c)->other;
    // A client stream's recvIncoming must run with its call's mutex held; the server direction
    // below takes no such lock.
    std::lock_guard<std::mutex> l(client->call->mu);
    client->recvIncoming(&h->stream_header(), Frame(pay.value_or("")));
    responseWrite r;
    r.n = static_cast<int64_t>(pay ? pay->size() : 0);
    return r;
  };
  ops.String = [](conn*) { return std::string("loopback"); };
  SetServerConnOps(std::move(ops));
  SetClientStreamSend(
      [](Call* c, const ::rpc::StreamHeader& hdr, std::optional<std::string_view> pay) {
        ofConn(c->conn)->other->recvIncoming(&hdr, Frame(pay.value_or("")));
        return platform::Error();
      });
}

CallRef NewCall(wire* w) {
  auto c = std::make_shared<Call>();
  c->ClientInit(nullptr, platform::Background());
  c->service = "Bench";
  c->methodName = "Stream";
  c->req = std::make_shared<::RPC_Request>();
  c->conn = reinterpret_cast<conn*>(w);
  return c;
}

void BM_ServerToClient(benchmark::State& state) {
  InstallLoopback();
  const size_t size = static_cast<size_t>(state.range(0));
  StreamDesc sd;
  sd.ClientMessageType = &google::protobuf::BytesValue::default_instance();
  sd.ServerMessageType = &google::protobuf::BytesValue::default_instance();
  // A token is one wire byte here. A 64 KiB value encodes to 65540 bytes (1 tag, 3 length, 65536
  // value), so 15 such messages fit into 1048576 tokens before a send waits for a grant.
  sd.ClientInitialTokens = 1 << 20;
  sd.ServerInitialTokens = 1 << 20;
  sd.TokenUnit = "BYTE";
  sd.OptionalFields = kStreamClientInitialTokens | kStreamServerInitialTokens | kStreamTokenUnit;

  wire toClient, toServer;
  CallRef sc = NewCall(&toClient);
  CallRef cc = NewCall(&toServer);
  streamRef server = newServerStream(sc.get(), &sd);
  streamRef client = newClientStream(cc.get(), &sd);
  // Frames and grants are delivered through these pointers, so both are set before the opening
  // frame starts the traffic.
  toClient.other = client.get();
  toServer.other = server.get();
  // Incoming messages wait for this mark, and the opening frame is handed over on this same
  // thread, so the mark comes first.
  server->setServerReady();
  ::rpc::StreamHeader open = client->openingHeader();
  server->recvIncoming(&open, Frame(""));

  google::protobuf::BytesValue msg;
  msg.set_value(std::string(size, 'x'));
  std::thread reader([&] {
    google::protobuf::BytesValue got;
    while (!client->RecvProto(&got)) {
    }
  });
  int64_t n = 0;
  for (auto _ : state) {
    if (platform::Error err = server->SendProto(msg)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    n++;
  }
  // Closing the server's sending gives the reader its EOF. The client's abort then closes the
  // direction still open, which lets both sender tasks end; they are waited for because they reach
  // the wires on this stack.
  server->CloseSend();
  reader.join();
  client->Abort(platform::ErrCanceled());
  server->waitSenderDone();
  client->waitSenderDone();
  state.SetItemsProcessed(n);
  // Counts value bytes alone, without the 2 or 4 bytes of encoding around them.
  state.SetBytesProcessed(n * static_cast<int64_t>(size));
}
// Part of the work runs on the sender tasks and the reader thread, so wall time rather than this
// thread's CPU time sets the rates.
BENCHMARK(BM_ServerToClient)->Arg(100)->Arg(64 << 10)->UseRealTime();

}  // namespace
}  // namespace zb::rpc
