// The steps of a client call's life that InternalCall runs in order, open
// to the package's own start-up and tests. Everything here runs on the
// caller's thread except cancelRequest, which any thread may call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "base/status/status.h"
#include "observe/requestz/requestz.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "rpc/rpc/call.h"
#include "rpc/rpc/client.h"

namespace zb::rpc::internal {

// Applies the channel's default options, then the caller's, the call's
// authority and the context values; ends the process when the call was
// used before.
platform::Error initOptions(const CallRef& call, const std::vector<CallOptionRef>& opts);

// Checks the descriptor against the call's shape, settles fail-fast,
// signing, the parent span, the Veltrum handle and the deadline (with its
// timer when the call's own timeout is the earlier end). `streamGiven`
// says whether the caller passed a stream channel. Returns the timeout the
// request announces (0: none).
std::pair<platform::Duration, platform::Error> startUsing(const CallRef& call,
                                                          const google::protobuf::Message* request,
                                                          bool streamGiven,
                                                          google::protobuf::Message* reply,
                                                          const std::vector<CallOptionRef>& opts);

// Builds the request header.
platform::Error initReq(const CallRef& call, platform::Duration timeout);

// Runs the process-wide before-call hooks, collecting their pre-send and
// after-call hooks; the first error ends the call.
platform::Error runBeforeCallHooks(const CallRef& call, const Params& params);

// Records the first cancel status and wakes the call; later ones are
// dropped. It waits for nothing, so the timer thread and context callbacks
// run it: it takes neither the call's mutex (which the call's own thread
// may hold through a write waiting for the socket) nor a connection's, and
// the channel's only for an instant. A write that waits is stopped by what
// ended the call, the deadline's signal or the parent's end, not by this.
void cancelRequest(const CallRef& call, status::StatusPtr st);

// Whether `err` is the context's cancellation, its deadline, or something
// else, as the stream sender reports it.
status::StatusPtr streamSenderStatus(const platform::Error& err);

// The entry a traced caller's inbound trace gets for an outgoing call: the
// method as text, a link to the call's trace as markup.
std::shared_ptr<requestz::EventValue> newCallLink(std::string title, uint64_t id);

// The "link" template of the inbound trace's entry for an outgoing call.
// Start-up only.
void PrepareCallLinkTemplate();

// Start-up: streams of client calls send through the call's connection.
void InstallClientStreamSend();

}  // namespace zb::rpc::internal
