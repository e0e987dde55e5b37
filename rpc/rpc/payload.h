// The payload record the RPC core hands its call hooks for every frame.
#pragma once

#include <string>

#include "rpc/rpctrace/rpctrace.h"

namespace zb::rpc {

using Payload = rpctrace::Payload;

// With field names: "{Pay:[1 2] PayLen:2 WirePayLen:2 WireLen:40}".
std::string PayloadText(const Payload& p);

}  // namespace zb::rpc
