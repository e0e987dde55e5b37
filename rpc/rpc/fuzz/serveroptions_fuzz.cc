// Server channel options arrive from the peer during the handshake.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpctesting/fuzzframes.h"
#include "rpc/rpctesting/testauth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::rpc;
  using namespace zb::rpctesting;
  if (size == 0) return 0;
  const bool encrypted = data[0] & 1;
  const bool secured = data[0] & 2;
  std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::shared_ptr<AuthInfo> auth = fuzzframes::Session(secured, "peer:1");
  conn c(false, std::make_unique<memSocket>(""), "127.0.0.1:1", "t", auth);
  c.init(zb::platform::NetAddress("tcp", "127.0.0.1:2"), 0, false, false, false);
  auto nc = std::make_shared<netAddrConn>();
  nc->addr = "127.0.0.1:1";
  const int64_t before = c.recvSeq;
  zb::status::StatusPtr st = nc->handleServerOptions(&c, payload, encrypted);
  // A refusal is a server error and changes nothing.
  if (st && (st->code != 3 || c.recvSeq != before)) std::abort();
  // Accepted options only ever move the sequence forward.
  if (c.recvSeq < before) std::abort();
  // A second delivery of the same options is old news.
  if (!st && c.recvSeq != -1) {
    const int64_t seq = c.recvSeq;
    const bool lame = nc->lameduck;
    if (nc->handleServerOptions(&c, payload, encrypted)) std::abort();
    if (c.recvSeq != seq || nc->lameduck != lame) std::abort();
  }
  c.close();
  return 0;
}
