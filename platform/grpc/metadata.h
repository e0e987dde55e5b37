// Call metadata: keys are lower case (the wire form of HTTP/2 header names);
// each key maps to its values in the order they were added. Keys ending in
// "-bin" carry binary values.
//
//   ctx = rpcstack::AppendToOutgoingContext(ctx, {{"x-zund-api-client", "gl-c++/20"}});
//   conn->NewStream(ctx, ...)   // every call on ctx sends the pair
//
// On the server side a handler's context carries the client's metadata:
//   const rpcstack::Metadata* md = rpcstack::FromIncomingContext(ctx);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"

namespace zb::rpcstack {

using Metadata = std::map<std::string, std::vector<std::string>>;

// The key in lower case (ASCII).
std::string LowerKey(std::string_view key);

// A metadata map from key-value pairs; keys are lowered, repeated keys keep
// every value in order.
Metadata MetadataFromPairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// Adds `from` to `into` (values of a key already there are appended).
void JoinMetadata(Metadata* into, const Metadata& from);

// A child context whose outgoing metadata is exactly `md` (keys lowered).
platform::ContextPtr NewOutgoingContext(platform::ContextPtr ctx, const Metadata& md);
// A child context whose outgoing metadata is the parent's plus `pairs`.
platform::ContextPtr AppendToOutgoingContext(
    platform::ContextPtr ctx, const std::vector<std::pair<std::string, std::string>>& pairs);
// The outgoing metadata of a context (empty when none was set).
Metadata FromOutgoingContext(const platform::ContextPtr& ctx);

// A child context carrying the metadata a server received.
platform::ContextPtr NewIncomingContext(platform::ContextPtr ctx, Metadata md);
// The metadata a server received, or nullptr outside a server call.
const Metadata* FromIncomingContext(const platform::ContextPtr& ctx);

}  // namespace zb::rpcstack
