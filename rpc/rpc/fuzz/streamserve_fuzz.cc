// Fuzzes the stream messages the test server takes: a stream opened through
// a Client, then frames of type STREAM_MESSAGE with the call's id and
// whatever stream header and payload the input gives, written straight on
// the call's connection behind the stream's back, then the client's abort.
// Whatever the frames, the server must stay up and the stream's handler end,
// its stream ended with a status.
//
// Input: byte 0 picks the channel (bit 0: the loopback_test protocol with
// the streams at PRIVACY_AND_INTEGRITY, else none) and the stream (bits 1-2:
// EchoBytes, EchoMessages, EchoUnlimited, Repeat). Then up to 16 frames,
// each
//   flags   1 byte: bit 0 numbers the frame with the next sequence when its
//           header has none; bit 1 protects it other than the call is
//   hlen    1 byte, then hlen bytes of a serialized rpc.StreamHeader
//           (unparsable bytes give an empty header)
//   plen    1 byte, then plen bytes of payload (0: none, a control frame)
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "net/rpc/stream.pb.h"
#include "platform/context.h"
#include "platform/fmt.h"
#include "platform/net.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/client.h"
#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpc/stream.h"
#include "rpc/rpc/types.h"
#include "rpc/rpctesting/loopbacktest.h"
#include "rpc/rpctesting/testserver_testutil.h"
#include "rpc/rpctesting/teststream.h"

namespace zb::rpc {
namespace teststream = ::zb::rpctesting::teststream;
namespace twoprocess = ::zb::rpctesting::twoprocess;
namespace {

using namespace std::chrono_literals;

using twoprocess::Fail;

struct world : twoprocess::servedClients {
  world() : servedClients(ZB_RPC_TESTSERVER) {}
  int ends = 0;
};

world& W() {
  static world* w = new world;
  return *w;
}

// Writes one frame of the stream's call on the call's connection.
void Inject(Call* c, const ::rpc::StreamHeader& sh, std::string_view pay, bool flip) {
  std::shared_ptr<netAddrConn> nc;
  Message* m;
  ::RPC_Request req;
  {
    std::lock_guard<std::mutex> l(c->mu);
    if (c->nc == nullptr || c->ncHold.get() != c->nc) return;
    nc = c->ncHold;
    m = c->newMessage();
    req.set_id(c->id);
  }
  if (flip) m->encrypted = m->signed_ = !m->signed_;
  req.set_type(::RPC_Request::STREAM_MESSAGE);
  *req.mutable_stream_header() = sh;
  std::shared_ptr<conn> cn;
  if (!nc->rLock()) {
    cn = nc->conn;
    nc->rUnlock();
  }
  if (cn) {
    std::optional<std::span<const uint8_t>> bytes;
    if (!pay.empty()) {
      bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pay.data()), pay.size());
    }
    (void)writeRPC(cn.get(), platform::Background(), m, &req, nullptr, bytes, nullptr, c->sd, false,
                   false, nullptr, nullptr);
  }
  msgfree(m);
}

}  // namespace
}  // namespace zb::rpc

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb;
  using namespace zb::rpc;
  if (size == 0) return 0;
  world& w = W();
  const bool secure = data[0] & 0x01;
  static constexpr std::string_view kStreams[] = {teststream::kEchoBytes, teststream::kEchoMessages,
                                                  teststream::kEchoUnlimited, teststream::kRepeat};
  const std::string_view name = kStreams[(data[0] >> 1) & 3];
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 20s);
  auto [s, err] = (secure ? w.secure : w.plain)
                      ->client.NewStream(ctx, "/TestService." + std::string(name), nullptr, {});
  if (err || !s) Fail(platform::Sprintf("cannot open %s: %v", name, err));
  auto* impl = dynamic_cast<streamImpl*>(s.get());
  if (impl == nullptr) Fail("not a streamImpl");

  int64_t seq = 1;
  size_t i = 1;
  for (int frames = 0; frames < 16 && i + 2 <= size; ++frames) {
    const uint8_t flags = data[i++];
    const size_t hlenByte = data[i++];
    const size_t hlen = std::min<size_t>(hlenByte, size - i);
    ::rpc::StreamHeader sh;
    if (!sh.ParseFromArray(data + i, static_cast<int>(hlen))) sh.Clear();
    i += hlen;
    size_t plen = 0;
    if (i < size) {
      const size_t plenByte = data[i++];
      plen = std::min<size_t>(plenByte, size - i);
    }
    std::string_view pay(reinterpret_cast<const char*>(data + i), plen);
    i += plen;
    if ((flags & 1) && !sh.has_sequence()) sh.set_sequence(seq);
    seq = sh.sequence() + 1;
    Inject(impl->call, sh, pay, flags & 2);
  }
  s->Abort(platform::NewError("fuzz input done"));
  // The handler must see its stream end, whatever the frames did to it.
  ++w.ends;
  for (int tries = 0; w.control->Count("stream_ends") < w.ends; ++tries) {
    if (tries == 1000) Fail(platform::Sprintf("the %s handler did not end within 10 s", name));
    std::this_thread::sleep_for(10ms);
  }
  cancel();
  return 0;
}
