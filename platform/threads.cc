#include "platform/threads.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace zb::platform {

LingeringThreads::~LingeringThreads() {
  std::unique_lock<std::mutex> l(mu_);
  closing_ = true;
  for (worker* w : idle_) w->cv.notify_one();
  gone_.wait(l, [&] { return threads_ == 0; });
}

void LingeringThreads::Run(std::function<void()> job) {
  std::unique_lock<std::mutex> l(mu_);
  if (!idle_.empty()) {
    worker* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(job);
    // Under the lock: a listed thread cannot leave before it is told.
    w->cv.notify_one();
    return;
  }
  threads_++;
  l.unlock();
  std::thread([this, job = std::move(job)]() mutable { loop(std::move(job)); }).detach();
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
  worker self;
  std::unique_lock<std::mutex> l(mu_, std::defer_lock);
  for (;;) {
    job();
    job = nullptr;
    l.lock();
    if (closing_) break;
    idle_.push_back(&self);
    if (!self.cv.wait_for(l, linger_, [&] { return self.job != nullptr || closing_; }) ||
        !self.job) {
      // Still idle, so still listed: nobody can hand it a job any more.
      idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
      break;
    }
    job = std::move(self.job);
    self.job = nullptr;
    l.unlock();
  }
  // The last touch of the set: its destructor may free it once it sees
  // the count drop.
  if (--threads_ == 0) gone_.notify_all();
}

LingeringThreads& ProcessThreads() {
  // Never destroyed: jobs may still be running when the process exits.
  static auto* t = new LingeringThreads(std::chrono::seconds(10));
  return *t;
}

}  // namespace zb::platform
