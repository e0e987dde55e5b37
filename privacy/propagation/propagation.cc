/*
 * Reads and updates the privacy context held by the wrapper in a request context. Each public call
 * apart from Init first checks the propagation switch, then looks up the wrapper reference, and
 * only then touches the wrapper. The getters turn each missing step into its own status, while the
 * merge just returns. Trace records are made last, from the context actually sent, returned or
 * received.
 */
#include "privacy/propagation/propagation.h"

#include <memory>

#include "platform/init.h"
#include "privacy/logger/logger.h"

namespace zb::propagation {

namespace {

using wrapper::PrivacyContextWrapper;

constexpr status::Code kNotFound = 5;
constexpr status::Code kFailedPrecondition = 9;

Outcome Failure(status::Code code, const char* msg) {
  return {nullptr, status::Status(nullptr, code, msg)};
}
Outcome Disabled() { return Failure(kFailedPrecondition, "propagation disabled"); }
Outcome Misconfigured() {
  return Failure(
      kFailedPrecondition,
      "PrivacyContext misconfigured (PrivacyContext is null), could not get PrivacyContext.");
}
Outcome NotFound() { return Failure(kNotFound, "No PrivacyContext found."); }

// The wrapper reference under the key; nullptr when the key is absent or
// holds another type. The reference itself may be null.
const std::shared_ptr<PrivacyContextWrapper>* Lookup(const platform::ContextPtr& ctx) {
  // A null request context ends up like a missing key, so the getters report it as misconfigured.
  if (!ctx) return nullptr;
  return platform::ValueOf(ctx, &wrapper::WrapperKey());
}

}  // namespace

Outcome Get(const platform::ContextPtr& ctx) {
  if (!wrapper::PropagationEnabled()) return Disabled();
  const std::shared_ptr<PrivacyContextWrapper>* w = Lookup(ctx);
  if (w == nullptr) return Misconfigured();
  // Null both for a null wrapper reference and for a wrapper that holds nothing, so the two share
  // the not-found status.
  wrapper::PrivacyContextPtr pc = PrivacyContextWrapper::Get(w->get());
  if (!pc) return NotFound();
  return {std::move(pc), status::Status()};
}

Outcome GetForRequest(const platform::ContextPtr& ctx) {
  if (!wrapper::PropagationEnabled()) return Disabled();
  Outcome out = Get(ctx);
  if (out.second.code == 0) logger::Log(ctx, "Sending", out.first);
  return out;
}

Outcome GetForResponse(const platform::ContextPtr& ctx) {
  if (!wrapper::PropagationEnabled()) return Disabled();
  const std::shared_ptr<PrivacyContextWrapper>* w = Lookup(ctx);
  if (w == nullptr) return Misconfigured();
  wrapper::PrivacyContextPtr pc = PrivacyContextWrapper::GetForResponse(w->get());
  if (!pc) return NotFound();
  logger::Log(ctx, "Returning", pc);
  return {std::move(pc), status::Status()};
}

void MergeFromResponse(const platform::ContextPtr& ctx, wrapper::PrivacyContextPtr received) {
  if (!wrapper::PropagationEnabled()) return;
  const std::shared_ptr<PrivacyContextWrapper>* w = Lookup(ctx);
  if (w == nullptr) return;
  // The merge has to come before the log call, which moves `received` away. A null wrapper ignores
  // the merge.
  if (received && received->has_ddt()) PrivacyContextWrapper::MergeDDT(w->get(), &received->ddt());
  logger::Log(ctx, "Received", std::move(received));
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    status::Init();
    wrapper::Init();
    logger::Init();
  });
}

}  // namespace zb::propagation
