// Fuzzes the auth-packet reader over arbitrary bytes: the first input byte
// switches connection-failure statuses on (bit 0); the rest is what the
// server sends. Whatever arrives, the reader must not read beyond what it
// may take before authentication, and a failure-status answer must leave its
// record on the connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/rpc/rpc.pb.h"
#include "rpc/rpc/authpacket.h"
#include "rpc/rpc/conn.h"
#include "rpc/rpc/rpc.h"
#include "rpc/rpctesting/testauth.h"
#include "testing/logcapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::rpc;
  using namespace zb::rpctesting;
  // Nearly every input logs why it was refused.
  static auto* quiet = new zb::testutil::QuietLogs;  // never destroyed
  (void)quiet;
  if (size == 0) return 0;
  rpc_opt_in_client_connection_failure_status->store(data[0] & 1);
  auto sock = std::make_unique<memSocket>(
      std::string(reinterpret_cast<const char*>(data + 1), size - 1), (data[0] >> 1) & 7);
  conn c(false, std::move(sock), "fuzz", "", std::make_shared<noAuth>(zb::platform::Error(), ""));
  RPC_AuthMessage m;
  zb::platform::Error err = ReadAuth(&c, &m);
  if (err == Canned().errCFSInsteadOfAuth && !c.connectionFailureStatus) std::abort();
  if (!err && !m.IsInitialized()) std::abort();
  rpc_opt_in_client_connection_failure_status->store(true);
  return 0;
}
