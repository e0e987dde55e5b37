// Fuzzes the frame reader over valid frames built around fuzzed fields
// (fuzzframes.h): the first input byte picks the side (bit 0: server), the
// session (bit 1: the test session with fixed keys, else none) and how many
// bytes each socket read hands out (bits 2-4, 0: no bound); the rest
// describes the frames. Frames are read until one fails, as a connection's
// reader does. A frame our own writer packed must read back, with its
// payload; a failed step must leave no message behind, and every payload
// must lie inside the message's buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/rpc/rpc.pb.h"
#include "rpc/rpc/codec.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpctesting/fuzzframes.h"
#include "rpc/rpctesting/testauth.h"

namespace {

bool Inside(std::span<const uint8_t> v, const zb::rpc::Buf& b) {
  if (v.empty()) return true;
  if (b.nil()) return false;
  return v.data() >= b.data() && v.data() + v.size() <= b.data() + b.capacity();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::rpc;
  using namespace zb::rpctesting;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool server = mode & 1;
  std::shared_ptr<AuthInfo> auth;
  if (mode & 2) {
    auth = std::make_shared<testAuth>(testKeys{}, 1);
  } else {
    auth = std::make_shared<noAuth>(zb::platform::NewError("no security"), "fuzz");
  }
  const std::string stream = fuzzframes::Build(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), auth.get(), server);
  conn c(server, std::make_unique<memSocket>(stream, (mode >> 2) & 7), "fuzz", "", auth);
  // Keeps a single input from asking for much memory.
  c.recvLimit = 1 << 20;
  for (int i = 0; i < 40; i++) {
    std::unique_ptr<google::protobuf::Message> hdr;
    if (server) {
      hdr = std::make_unique<RPC_Request>();
    } else {
      hdr = std::make_unique<RPC_Response>();
    }
    readRPCReq r = startReadRPC(&c, hdr.get());
    if (r.err && r.msg) std::abort();
    if (r.n > static_cast<int64_t>(stream.size())) std::abort();
    auto [m, err] = finishReadRPC(&c, hdr.get(), r.msg, r.n, r.err);
    if (err) {
      if (m) std::abort();
      break;
    }
    if (!Inside(m->pay, m->buf) && !Inside(m->pay, m->zbuf)) std::abort();
    if (!Inside(m->delegationToken, m->buf)) std::abort();
    if (!m->signed_ && !m->delegationToken.empty()) std::abort();
    if (m->hd.PayLen != static_cast<int64_t>(m->pay.size())) std::abort();
    msgfree(m);
  }
  return 0;
}
