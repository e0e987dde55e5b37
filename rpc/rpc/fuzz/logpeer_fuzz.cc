// A peer address that is neither TCP nor UDP reaches the binary log as text,
// which the log parses for its peer fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/rpc/rpc.pb.h"
#include "rpc/rpctypes/rpctypes.h"
#include "rpc/schema/logentry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zb::rpctypes::NetAddr addr;
  addr.network = "unix";
  addr.host.assign(reinterpret_cast<const char*>(data), size);
  RPC_LogEntry e;
  if (zb::rpcschema::SetLoggedPeer(&e, &addr)) {
    // On a failure no peer field is set.
    if (e.has_peer_ip() || e.has_peer_ip46() || e.has_peer_port()) std::abort();
    return 0;
  }
  const size_t n = e.peer_ip46().size();
  if (n != 4 && n != 16) std::abort();
  if (e.has_peer_ip() != (n == 4)) std::abort();
  if (!e.has_peer_port()) std::abort();
  return 0;
}
