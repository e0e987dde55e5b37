// Privacy-context propagation for internal calls: what a client attaches to
// a request, what a server returns with its final response, and the merge of
// what comes back into the caller's wrapper.
//
// Everything is off unless the flag ddt_rpc_propagation is on; a failure is
// a status the RPC core treats as "no privacy context" and never fails a
// call for.
#pragma once

#include <utility>

#include "base/status/status.h"
#include "platform/context.h"
#include "privacy/wrapper/wrapper.h"

namespace zb::propagation {

// A privacy context (null on failure) and the status: code 0 on success,
// else 9 with "propagation disabled" or "PrivacyContext misconfigured
// (PrivacyContext is null), could not get PrivacyContext.", or 5 with
// "No PrivacyContext found.", all in the canonical space.
using Outcome = std::pair<wrapper::PrivacyContextPtr, status::Status>;

// The wrapped privacy context of `ctx`, both parts.
Outcome Get(const platform::ContextPtr& ctx);
// For the client side of a call; records "Sending" on success.
Outcome GetForRequest(const platform::ContextPtr& ctx);
// For the server side: the ddt part only; records "Returning" on success.
Outcome GetForResponse(const platform::ContextPtr& ctx);
// For the client side, with the privacy context of a response header (may be
// null): merges its ddt part into the wrapper and records "Received". The
// prequest part is never merged.
void MergeFromResponse(const platform::ContextPtr& ctx, wrapper::PrivacyContextPtr received);

void Init();

}  // namespace zb::propagation
