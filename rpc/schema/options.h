// Channel-option and connection-status helpers: the redacted text form the
// RPC core logs options in, and the wait a connection-failure status asks
// for.
#pragma once

#include <string>

#include "net/rpc/rpc.pb.h"
#include "platform/duration.h"

namespace zb::rpcschema {

// The one-line text form of channel options with every field listed in
// `sensitive_options` cleared, and every PSP traffic key cleared whether it
// is listed or not (a sender that forgets to list one must not get it
// logged). A listed number our schema lacks is also cleared from the
// unknown fields (the text form prints those by number); other numbers that
// name no field are ignored. The list itself stays in the text; `m` is never
// changed.
std::string RedactedText(const RPC_ClientChannelOptions& m);
std::string RedactedText(const RPC_ServerChannelOptions& m);

// How long to wait before dialling again after `s`: the whole seconds of
// its `backoff`; 0 without a backoff or for a negative one, and at most the
// longest whole-second wait a platform::Duration holds (the server's value
// is unbounded).
platform::Duration FailureBackoff(const RPC_ConnectionFailureStatus& s);

}  // namespace zb::rpcschema
