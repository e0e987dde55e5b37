// The client's side of the handshake after the upgrade: the first frame the
// server sends is read and must be its channel options. The first input
// byte picks the session (bit 0: the test session with fixed keys, else
// none), the wire version (bit 1: 1.10, else 1.1), how the frames are given
// (bit 2: built around fuzzed fields, fuzzframes.h, else the raw bytes) and
// how many bytes each socket read hands out (bits 3-5, 0: no bound); the
// rest is what the server sends. Any failure is a server error; a refused
// first frame changes nothing the later frames rely on, and options that
// are accepted once are old news the second time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "rpc/rpc/clientconn.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpctesting/fuzzframes.h"
#include "rpc/rpctesting/testauth.h"
#include "testing/logcapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::rpc;
  using namespace zb::rpctesting;
  // Nearly every input logs why it was refused.
  static auto* quiet = new zb::testutil::QuietLogs;  // never destroyed
  (void)quiet;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::shared_ptr<AuthInfo> auth = fuzzframes::Session((mode & 1) != 0, "peer:1");
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string stream =
      (mode & 4) ? fuzzframes::Build(rest, auth.get(), false) : std::string(rest);
  conn c(false, std::make_unique<memSocket>(stream, (mode >> 3) & 7), "127.0.0.1:1", "t", auth);
  c.recvLimit = 1 << 20;
  c.init(zb::platform::NetAddress("tcp", "127.0.0.1:2"), 0, false, false, false);
  c.setProtocol((mode & 2) ? 10 : 1);
  auto nc = std::make_shared<netAddrConn>();
  nc->addr = "127.0.0.1:1";
  const int64_t before = c.recvSeq;
  zb::status::StatusPtr st = nc->awaitServerOptions(&c);
  if (st && st->code != 3 && st->code != 5 && st->code != 4) std::abort();
  if (st && c.recvSeq != before) std::abort();
  if (c.recvSeq < before) std::abort();
  c.close();
  return 0;
}
