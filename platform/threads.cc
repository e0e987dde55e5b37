#include "platform/threads.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace zb::platform {

LingeringThreads::~LingeringThreads() {
  std::unique_lock<std::mutex> l(mu_);
  closing_ = true;
  for (const std::shared_ptr<worker>& w : idle_) {
    {
      std::lock_guard<std::mutex> wl(w->mu);
      w->closing = true;
    }
    w->cv.notify_one();
  }
  gone_.wait(l, [&] { return threads_ == 0; });
}

void LingeringThreads::Run(std::function<void()> job) {
  std::shared_ptr<worker> w;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (idle_.empty()) {
      threads_++;
    } else {
      w = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!w) {
    std::thread([this, job = std::move(job)]() mutable { loop(std::move(job)); }).detach();
    return;
  }
  {
    std::lock_guard<std::mutex> wl(w->mu);
    w->job = std::move(job);
  }
  // After the lock, so that the woken thread does not wake only to wait
  // for it.
  w->cv.notify_one();
}

size_t LingeringThreads::ThreadsForTest() {
  std::lock_guard<std::mutex> l(mu_);
  return threads_;
}

size_t LingeringThreads::IdleForTest() {
  std::lock_guard<std::mutex> l(mu_);
  return idle_.size();
}

void LingeringThreads::loop(std::function<void()> job) {
  const auto self = std::make_shared<worker>();
  const auto handed = [&] { return self->job != nullptr || self->closing; };
  for (;;) {
    job();
    job = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closing_) break;
      idle_.push_back(self);
    }
    std::unique_lock<std::mutex> wl(self->mu);
    if (!self->cv.wait_for(wl, linger_, handed)) {
      wl.unlock();
      {
        std::lock_guard<std::mutex> l(mu_);
        // Still listed: nobody can hand it a job any more.
        auto it = std::find(idle_.begin(), idle_.end(), self);
        if (it != idle_.end()) {
          idle_.erase(it);
          break;
        }
      }
      // Taken off the list as its wait ended: the job is on its way.
      wl.lock();
      self->cv.wait(wl, handed);
    }
    if (!self->job) break;  // the set is closing
    job = std::move(self->job);
    self->job = nullptr;
  }
  // The last touch of the set: its destructor may free it once it sees
  // the count drop.
  std::lock_guard<std::mutex> l(mu_);
  if (--threads_ == 0) gone_.notify_all();
}

LingeringThreads& ProcessThreads() {
  // Never destroyed: jobs may still be running when the process exits.
  static auto* t = new LingeringThreads(std::chrono::seconds(10));
  return *t;
}

}  // namespace zb::platform
