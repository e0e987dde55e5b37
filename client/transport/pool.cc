/*
 * Carries calls over dialed channels, singly or from a pool. DialedConn puts its default call
 * options before the caller's and sends the call through the channel itself or a wrapper that
 * keeps statistics. The round-robin pool picks connections by a shared counter, and on closing
 * gathers the failures into one multiError, whose text shows the first and counts the others.
 */
#include "client/transport/dial.h"
#include "client/transport/dial_internal.h"
#include "client/transport/stats.h"
#include "platform/fmt.h"

namespace zb::transport {

DialedConn::DialedConn(std::shared_ptr<rpcstack::Channel> channel,
                       std::vector<rpcstack::CallOption> default_call_options, bool stats)
    : channel_(std::move(channel)), defaults_(std::move(default_call_options)) {
  // Uses the member, since the parameter has already been moved from.
  through_ = stats ? WithClientStats(channel_) : std::shared_ptr<rpcstack::Connection>(channel_);
}

std::vector<rpcstack::CallOption> DialedConn::WithDefaults(
    const std::vector<rpcstack::CallOption>& opts) const {
  std::vector<rpcstack::CallOption> all;
  all.reserve(defaults_.size() + opts.size());
  all.insert(all.end(), defaults_.begin(), defaults_.end());
  all.insert(all.end(), opts.begin(), opts.end());
  return all;
}

platform::Error DialedConn::Invoke(platform::ContextPtr ctx, std::string_view method,
                                   const google::protobuf::Message& req,
                                   google::protobuf::Message* resp,
                                   const std::vector<rpcstack::CallOption>& opts) {
  // Without defaults the caller's list is passed on as it is, which saves building a new vector
  // for each call.
  if (defaults_.empty()) return through_->Invoke(std::move(ctx), method, req, resp, opts);
  return through_->Invoke(std::move(ctx), method, req, resp, WithDefaults(opts));
}

platform::Result<std::unique_ptr<rpcstack::ClientStream>> DialedConn::NewStream(
    platform::ContextPtr ctx, const rpcstack::StreamDesc& desc, std::string_view method,
    const std::vector<rpcstack::CallOption>& opts) {
  if (defaults_.empty()) return through_->NewStream(std::move(ctx), desc, method, opts);
  return through_->NewStream(std::move(ctx), desc, method, WithDefaults(opts));
}

const std::shared_ptr<DialedConn>& roundRobinConnPool::Pick() {
  // fetch_add returns the old value, so adding 1 gives the new one: from 0, three connections are
  // picked as 1, 2, 0. Relaxed order is enough because the counter publishes no other data.
  const uint32_t i = idx_.fetch_add(1, std::memory_order_relaxed) + 1;
  // The pool must hold a connection by now, as a remainder by zero is undefined.
  return conns_[i % static_cast<uint32_t>(conns_.size())];
}

platform::Error roundRobinConnPool::Close() {
  std::vector<platform::Error> errs;
  for (const auto& c : conns_) {
    // A failure is noted and the loop goes on, so the remaining connections are still closed.
    if (platform::Error e = c->Close()) errs.push_back(e);
  }
  if (errs.empty()) return platform::Error();
  return platform::Error(std::make_shared<multiError>(std::move(errs)));
}

std::string multiError::Message() const {
  int n = 0;
  const platform::Error* first = nullptr;
  for (const auto& e : errs_) {
    // Nil entries are neither counted nor shown.
    if (!e) continue;
    if (n == 0) first = &e;
    ++n;
  }
  switch (n) {
    case 0: return "(0 errors)";
    case 1: return first->message();
    case 2: return first->message() + " (and 1 other error)";
    default: return platform::Sprintf("%s (and %d other errors)", first->message(), n - 1);
  }
}

}  // namespace zb::transport
