// Start-up of the RPC stack: installs gRPC's log function, so that the
// library never writes to the tool's standard error.
#pragma once

namespace zb::rpcstack {
void Init();
}  // namespace zb::rpcstack
