/*
 * Implements the handlers behind the test service's streams, the glue that ties them to a call,
 * and a gRPC echo for comparison. AddStreams puts descriptors whose handlers are Echo or Repeat
 * into the service; for each call Open makes the stream, Deliver feeds it frames on the reader,
 * and Run drives the handler, which takes them out with RecvProto. The stream handlers note their
 * start and end in one locked record that StatsText prints. Descriptors are changed in place
 * without a lock, so AddStreams and SetByteGrant belong before the first stream call.
 */
#include "rpc/rpctesting/teststream.h"

#include <grpcpp/security/server_credentials.h>

#include <any>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/rpcstatus/rpcstatus.h"
#include "base/status/status.h"
#include "platform/error.h"
#include "platform/fmt.h"
#include "platform/grpc/init.h"
#include "platform/grpc/server.h"
#include "rpc/rpc/server.h"
#include "rpctest/testservice.pb.h"

namespace zb::rpctesting::teststream {
// The core this test world drives.
using namespace ::zb::rpc;
namespace {

using rpctest::StreamRequest;
using rpctest::StreamResponse;

// The Repeat stream's grant both ways: enough for the tests' bursts.
constexpr int64_t kRepeatGrant = 4096;
constexpr int64_t kMessageGrant = 2;

std::atomic<int64_t> g_byteGrant{100};
// Null until AddStreams runs; Lookup accepts null, so SetByteGrant may come before or after it.
std::atomic<ServiceDesc*> g_service{nullptr};
// 0 until StartGRPC succeeds, which makes StatsText leave the port out.
std::atomic<int> g_grpcPort{0};

// Process-wide tallies, guarded by mu; std::less<> lets StatsText look up a string_view without
// building a string.
struct record {
  std::mutex mu;
  std::map<std::string, int, std::less<>> runs;
  int ends = 0;
  int64_t lastCode = 0;
  int lastRecv = 0;
};
// Never destroyed, so handler threads still running at process exit can use it.
record& R() {
  static auto* r = new record;
  return *r;
}

void Ran(std::string_view name) {
  std::lock_guard<std::mutex> l(R().mu);
  ++R().runs[std::string(name)];
}

// The status code an error of the handler's stream stands for; 0 for the
// end of data, -1 for an error without status.
int64_t CodeOf(const platform::Error& err) {
  if (!err || err == platform::ErrEOF()) return 0;
  if (auto [st, ok] = status::FromError(err); ok && st) return st->code;
  return -1;
}

// Each return path of Echo and Repeat calls this once, just before returning, so a caller polling
// the count may see the end before the peer sees the final status. Count, code and received change
// under one lock and so belong to the same handler.
void Ended(const platform::Error& err, int received) {
  std::lock_guard<std::mutex> l(R().mu);
  ++R().ends;
  R().lastCode = CodeOf(err);
  R().lastRecv = received;
}

platform::Error AppError(int64_t code, std::string msg) {
  return status::Err(std::make_shared<status::Status>(rpcstatus::APPSpace(), code, std::move(msg)));
}

// `received` counts every request taken, including those that carry an action; `sending` turns
// false once CLOSE has closed the server's side.
platform::Error Echo(std::string_view name, const platform::ContextPtr& ctx, Stream* s) {
  Ran(name);
  bool sending = true;
  int received = 0;
  for (;;) {
    StreamRequest q;
    platform::Error err = s->RecvProto(&q);
    if (err == platform::ErrEOF()) {
      Ended(err, received);
      // After CLOSE the sending side is already closed, so no note can follow.
      if (!sending) return {};
      auto [ic, ok] = Inbound(ctx);
      StreamResponse last;
      last.set_note(
          platform::Sprintf("eof after %d encrypted=%t", received, ok && ic->Encrypted()));
      return s->SendProto(last);
    }
    if (err) {
      Ended(err, received);
      return err;
    }
    ++received;
    StreamResponse r;
    r.set_data(std::move(*q.mutable_data()));
    switch (q.action()) {
      // Records an empty error because the stream itself reported none: the client gets code 7
      // while the stats show 0.
      case StreamRequest::FAIL: Ended({}, received); return AppError(7, "boom");
      case StreamRequest::ABORT:
        // The next receive gives the abort status, which ends the handler.
        s->Abort(AppError(8, "aborted by the server"));
        continue;
      case StreamRequest::CLOSE:
        // With count 2 and a 44-byte request the client sees two 44-byte echoes, then the end of
        // data. A second CLOSE sends nothing.
        for (int i = 0; i < q.count() && sending; ++i) {
          if (platform::Error e = s->SendProto(r)) {
            Ended(e, received);
            return e;
          }
        }
        if (sending) {
          if (platform::Error e = s->CloseSend()) {
            Ended(e, received);
            return e;
          }
        }
        sending = false;
        continue;
      default: break;
    }
    // Reading goes on without echoing, so the client's requests are still granted back and its
    // close is noticed.
    if (!sending) continue;
    if (platform::Error e = s->SendProto(r)) {
      Ended(e, received);
      return e;
    }
  }
}

platform::Error Repeat(const platform::ContextPtr&, Stream* s) {
  Ran(kRepeat);
  StreamRequest q;
  platform::Error err = s->RecvProto(&q);
  if (err == platform::ErrEOF()) {
    // The stats show 0, the end of data, though the client gets the error below.
    Ended(err, 0);
    return status::Err(std::make_shared<status::Status>(
        rpcstatus::RPCSpace(), rpcstatus::kClientError, "repeat: no request"));
  }
  if (err) {
    Ended(err, 0);
    return err;
  }
  // A count of 0 sends no response and ends the stream normally.
  for (int i = 0; i < q.count(); ++i) {
    StreamResponse r;
    r.set_data(q.data());
    r.set_index(i);
    if (platform::Error e = s->SendProto(r)) {
      Ended(e, 1);
      return e;
    }
  }
  Ended({}, 1);
  return {};
}

// A negative grant leaves both token fields and their presence bits unset, which is how
// EchoUnlimited goes without flow control; 0 or more sets the same grant both ways.
StreamDesc Desc(std::string_view name, int64_t grant, std::string unit, StreamHandler h) {
  StreamDesc sd;
  sd.StreamName = std::string(name);
  sd.PackageName = "rpctest";
  sd.ClientMessageType = &StreamRequest::default_instance();
  sd.ServerMessageType = &StreamResponse::default_instance();
  if (grant >= 0) {
    sd.ClientInitialTokens = grant;
    sd.ServerInitialTokens = grant;
    sd.OptionalFields |= kStreamClientInitialTokens | kStreamServerInitialTokens;
  }
  sd.TokenUnit = std::move(unit);
  sd.OptionalFields |= kStreamTokenUnit;
  sd.Handler = std::move(h);
  return sd;
}

// The lambda keeps only a view, so `name` must outlive the descriptor, as the constants passed
// here do.
StreamHandler EchoAs(std::string_view name) {
  return [name](const platform::ContextPtr& ctx, const std::any&, Stream* s) {
    return Echo(name, ctx, s);
  };
}

// The gRPC echo's server interface; it has no state.
struct grpcEcho : virtual rpcstack::Service {};

platform::Error GRPCChat(rpcstack::ServerStream& st) {
  for (;;) {
    StreamRequest q;
    platform::Error e = st.RecvMsg(&q);
    if (e == platform::ErrEOF()) return {};
    if (e) return e;
    StreamResponse r;
    r.set_data(std::move(*q.mutable_data()));
    if (platform::Error se = st.SendMsg(r)) return se;
  }
}

}  // namespace

// The stored value serves a later AddStreams; a descriptor already built is patched as well.
void SetByteGrant(int64_t n) {
  g_byteGrant.store(n);
  // Start-up only: no stream of the descriptor runs yet.
  if (auto* sd = const_cast<StreamDesc*>(Lookup(g_service.load(), kEchoBytes))) {
    sd->ClientInitialTokens = sd->ServerInitialTokens = n;
  }
}
int64_t ByteGrant() { return g_byteGrant.load(); }

void AddStreams(ServiceDesc* d) {
  if (Lookup(d, kEchoBytes)) return;
  g_service.store(d);
  d->Streams.push_back(Desc(kEchoBytes, ByteGrant(), "BYTE", EchoAs(kEchoBytes)));
  d->Streams.push_back(Desc(kEchoMessages, kMessageGrant, "MESSAGE", EchoAs(kEchoMessages)));
  d->Streams.push_back(Desc(kEchoUnlimited, -1, "BYTE", EchoAs(kEchoUnlimited)));
  d->Streams.push_back(Desc(
      kRepeat, kRepeatGrant, "BYTE",
      [](const platform::ContextPtr& ctx, const std::any&, Stream* s) { return Repeat(ctx, s); }));
  for (StreamDesc& sd : d->Streams) sd.Init();
}

// The result points into d->Streams, so adding streams afterwards can leave it dangling.
const StreamDesc* Lookup(const ServiceDesc* d, std::string_view name) {
  if (d == nullptr) return nullptr;
  for (const StreamDesc& sd : d->Streams) {
    if (sd.StreamName == name) return &sd;
  }
  return nullptr;
}

streamRef Open(Call* c, const StreamDesc* sd) {
  streamRef s = newServerStream(c, sd);
  s->initPeer(c->remoteAddr, c->remotePeer);
  return s;
}

void Run(Call* c, const StreamDesc* sd, const std::any& impl) {
  serverHandler(c, sd->Handler, impl);
}

void Deliver(Call* c, const ::RPC_Request& hdr, Message* m) {
  streamRef s;
  if (c != nullptr) {
    // The lock covers only copying the reference, which keeps the stream alive while recvIncoming
    // runs without the call's mutex.
    std::lock_guard<std::mutex> l(c->mu);
    s = c->bidiStreamHold;
  }
  if (!s) {
    msgfree(m);
    return;
  }
  s->recvIncoming(hdr.has_stream_header() ? &hdr.stream_header() : nullptr, m);
}

std::string StatsText() {
  std::string out;
  {
    // One lock spans all the counters, so the line is a consistent snapshot; a stream that never
    // ran prints 0.
    std::lock_guard<std::mutex> l(R().mu);
    for (std::string_view name : {kEchoBytes, kEchoMessages, kEchoUnlimited, kRepeat}) {
      auto it = R().runs.find(name);
      out += platform::Sprintf(" runs_%s=%d", name, it == R().runs.end() ? 0 : it->second);
    }
    out += platform::Sprintf(" stream_ends=%d stream_last_code=%d stream_last_recv=%d", R().ends,
                             R().lastCode, R().lastRecv);
  }
  if (int port = g_grpcPort.load(); port != 0) {
    out += platform::Sprintf(" grpcstream_port=%d", port);
  }
  return out;
}

rpcstack::ServiceDesc GRPCDesc() {
  rpcstack::ServiceDesc d;
  d.service_name = std::string(kGRPCService);
  d.handler_type_name = "rpctest.StreamEchoServer";
  // grpcEcho is local to this file, so only the object StartGRPC registers passes this check.
  d.handler_type = [](const rpcstack::Service* s) {
    return dynamic_cast<const grpcEcho*>(s) != nullptr;
  };
  d.streams.push_back({"Chat",
                       [](rpcstack::Service*, rpcstack::ServerStream& st) { return GRPCChat(st); },
                       true, true});
  d.metadata = std::string("rpctest/testservice.proto");
  return d;
}

platform::Result<int> StartGRPC() {
  rpcstack::Init();
  // Serves until the process ends.
  static auto* srv = new rpcstack::Server;
  // Registered before Start, so that the first connection already finds the service; the port is
  // published only if Start succeeds.
  srv->RegisterService(GRPCDesc(), std::make_shared<grpcEcho>());
  platform::Result<int> port = srv->Start("127.0.0.1:0", grpc::InsecureServerCredentials());
  if (port.ok()) g_grpcPort.store(*port);
  return port;
}

}  // namespace zb::rpctesting::teststream
