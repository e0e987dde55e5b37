/*
 * Holds one error and a table that counts the open watches per channel, both under one mutex.
 * Watch raises a channel's count and returns a closure that lowers it through Unwatch. SetHealth
 * stores a changed error, then tries one send per channel.
 */
#include "env/health/health.h"

#include "base/log/log.h"
#include "platform/init.h"

namespace zb::health {

platform::Error Health::GetHealth() const {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

std::function<void()> Health::Watch(WatchChan ch) {
  std::lock_guard<std::mutex> l(mu_);
  if (!watching_) watching_ = std::make_unique<std::map<WatchChan, int>>();
  ++(*watching_)[ch];
  // The closure shares ownership of the channel but holds a bare this, so the Health must outlive
  // it.
  return [this, ch = std::move(ch)] { Unwatch(ch); };
}

void Health::Unwatch(const WatchChan& ch) {
  std::lock_guard<std::mutex> l(mu_);
  if (!watching_ || watching_->find(ch) == watching_->end()) {
    log::Errorf("unwatch of non-watched channel");
    return;
  }
  auto it = watching_->find(ch);
  if (it->second == 1) {
    watching_->erase(it);
  } else {
    --it->second;
  }
}

void Health::SetHealth(platform::Error err) {
  std::lock_guard<std::mutex> l(mu_);
  if (err == err_) return;
  err_ = std::move(err);
  if (!watching_) return;
  // Held across the sends: they never block, and a watcher woken by one
  // reads the state this call stored.
  for (const auto& [ch, n] : *watching_) (void)ch->TrySend(true);
}

bool Health::Active() const {
  std::lock_guard<std::mutex> l(mu_);
  if (!watching_) return false;
  for (const auto& [ch, n] : *watching_) {
    if (n > 0) return true;
  }
  return false;
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    log::Init();
  });
}

}  // namespace zb::health
