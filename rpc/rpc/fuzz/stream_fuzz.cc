// Fuzzes a server stream's receive path with arbitrary incoming stream
// messages. The input is a list of records, each:
//   1 byte  flags: bit 0 signed, bit 1 encrypted, bit 2 take a message,
//           bit 3 try a non-blocking send;
//   1 byte  header length h, then h bytes of StreamHeader wire form (a
//           header that does not decode is sent as none);
//   1 byte  payload length p, then p bytes of payload.
// The stream permits 64 client tokens and grants 64 server tokens counted in
// bytes. After the records the stream is aborted; every queued message must
// then come out, followed by the abort status, and the sender must end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/wrappers.pb.h>

#include "net/rpc/rpc.pb.h"
#include "net/rpc/stream.pb.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/prototext/codec.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/server.h"
#include "rpc/rpc/stream.h"

namespace {

using namespace zb::rpc;

void InstallDiscardingConn() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  serverConnOps ops;
  ops.takeVersionUnsent = [](conn*) { return false; };
  ops.sendResponseExtensionsOnAbortedStream = [](conn*) { return false; };
  ops.writeRPC = [](conn*, Message*, ::RPC_Response*, const google::protobuf::Message*,
                    std::optional<std::string_view>, const Call&, bool) {
    responseWrite r;
    r.n = 1;
    return r;
  };
  ops.String = [](conn*) { return std::string("fuzzConn"); };
  SetServerConnOps(std::move(ops));
}

StreamDesc* Desc() {
  static StreamDesc* sd = [] {
    auto* d = new StreamDesc;
    d->StreamName = "Fuzz";
    d->ClientMessageType = &google::protobuf::BytesValue::default_instance();
    d->ServerMessageType = &google::protobuf::BytesValue::default_instance();
    d->ClientInitialTokens = 64;
    d->ServerInitialTokens = 64;
    d->TokenUnit = "BYTE";
    d->OptionalFields = kStreamClientInitialTokens | kStreamServerInitialTokens | kStreamTokenUnit;
    return d;
  }();
  return sd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InstallDiscardingConn();
  static int dummyConn;
  auto call = std::make_shared<Call>();
  call->ClientInit(nullptr, zb::platform::Background());
  call->service = "S";
  call->methodName = "Fuzz";
  call->req = std::make_shared<::RPC_Request>();
  call->conn = reinterpret_cast<conn*>(&dummyConn);
  streamRef s = newServerStream(call.get(), Desc());
  s->setServerReady();

  google::protobuf::BytesValue v;
  size_t i = 0;
  auto take = [&](size_t n) -> std::optional<std::string_view> {
    if (size - i < n) return std::nullopt;
    std::string_view out(reinterpret_cast<const char*>(data + i), n);
    i += n;
    return out;
  };
  while (i < size) {
    auto flags = take(1);
    auto hlen = take(1);
    if (!flags || !hlen) break;
    auto hbytes = take(static_cast<uint8_t>((*hlen)[0]));
    if (!hbytes) break;
    auto plen = take(1);
    if (!plen) break;
    auto pay = take(static_cast<uint8_t>((*plen)[0]));
    if (!pay) break;
    uint8_t f = static_cast<uint8_t>((*flags)[0]);

    ::rpc::StreamHeader hdr;
    bool hasHdr = !zb::prototext::Unmarshal(*hbytes, &hdr);
    Message* m = msgalloc(pay->size());
    if (!pay->empty()) std::memcpy(m->buf.data(), pay->data(), pay->size());
    m->pay = m->buf.span();
    m->signed_ = f & 1;
    m->encrypted = f & 2;
    s->recvIncoming(hasHdr ? &hdr : nullptr, m);

    if (f & 4) {
      bool ready;
      {
        std::lock_guard<std::mutex> l(s->mu);
        ready = !s->recv.empty() || s->recvClosed;
      }
      if (ready) (void)s->RecvProto(&v);
    }
    if (f & 8) {
      google::protobuf::BytesValue out;
      out.set_value(std::string(f >> 4, 'x'));
      (void)s->NonBlockingSendProto(out);
    }
  }

  s->Abort(zb::platform::NewError("fuzz input done"));
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (!s->sendClosed || !s->recvClosed) std::abort();
  }
  // Queued messages, then an error (the abort status or EOF); never a hang.
  for (int n = 0;; n++) {
    zb::platform::Error err = s->RecvProto(&v);
    if (err) break;
    if (n > 100000) std::abort();
  }
  s->waitSenderDone();
  return 0;
}
