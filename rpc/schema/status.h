// A call's status in the error fields of an RPC_Response, both ways. Two
// generations of fields coexist: the nine-value legacy `status` with
// `app_code`, and `error_code` with `error_space`. The writer fills both; the
// reader prefers the newer ones.
//
//   rpcschema::MarshalStatus(&header, s.get(), /*intermediate=*/false);
//   status::StatusPtr back = rpcschema::UnmarshalStatus(header);  // null: success
#pragma once

#include "base/status/status.h"
#include "net/rpc/rpc.pb.h"

namespace zb::rpcschema {

// Writes `s` (null or code 0: success) into the error fields of `h`.
// `error_space` and `canonical_code` are left as they are for statuses that
// do not write them; whoever reuses a header resets it first. `intermediate`
// marks a non-final reply of an older-kind streaming call.
void MarshalStatus(RPC_Response* h, const status::Status* s, bool intermediate);

// The status `h` carries; null for success. Accepts any input: an unknown
// legacy value reads as RPC ERROR, an unregistered space keeps its name.
status::StatusPtr UnmarshalStatus(const RPC_Response& h);

}  // namespace zb::rpcschema
