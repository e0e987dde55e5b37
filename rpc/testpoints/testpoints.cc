/*
 * Holds one process-wide set of dial overrides, shared by a test and the dial, with each access to
 * its fields made under one mutex.
 */
#include "rpc/testpoints/testpoints.h"

#include "platform/init.h"

namespace zb::testpoints {

platform::Duration dialTestPoint::Timeout() {
  std::lock_guard<std::mutex> l(mu_);
  return timeout_;
}

void dialTestPoint::StoreTimeout(platform::Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  replaced_.push_back(d);
}

std::shared_ptr<platform::Chan<bool>> dialTestPoint::Chan() {
  std::lock_guard<std::mutex> l(mu_);
  // Moving out leaves ch_ null, which is what makes the hand-out happen once.
  return std::move(ch_);
}

void dialTestPoint::SetTimeout(platform::Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  timeout_ = d;
}

void dialTestPoint::SetChan(std::shared_ptr<platform::Chan<bool>> ch) {
  std::lock_guard<std::mutex> l(mu_);
  ch_ = std::move(ch);
}

std::vector<platform::Duration> dialTestPoint::Replaced() {
  std::lock_guard<std::mutex> l(mu_);
  // Returns a copy, so the caller can read it while StoreTimeout appends.
  return replaced_;
}

dialTestPoint& ClientDial() {
  static auto* p = new dialTestPoint;
  return *p;
}

void Init() {
  ZB_INIT_ONCE({ platform::Init(); });
}

}  // namespace zb::testpoints
