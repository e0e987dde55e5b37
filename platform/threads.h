// Threads for jobs that come in bursts. Starting a thread costs more than
// many a job it would run, so a thread that finished a job stays a while for
// the next one; there is no upper bound on how many run at once, since a
// job may wait for another that is still to come, and none may wait for a
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zb::platform {

class LingeringThreads {
 public:
  explicit LingeringThreads(std::chrono::nanoseconds linger) : linger_(linger) {}
  LingeringThreads(const LingeringThreads&) = delete;
  LingeringThreads& operator=(const LingeringThreads&) = delete;
  // Waits for every job handed in to end and for the threads to leave.
  ~LingeringThreads();

  // Runs `job` on an idle thread of the set, the one idle the shortest
  // (so the threads a steady load needs stay warm and the rest time out),
  // or else on a new one.
  void Run(std::function<void()> job);

  // Tests: threads alive, running a job or waiting for one; those waiting.
  size_t ThreadsForTest();
  size_t IdleForTest();

 private:
  // An idle thread waits on its own lock, so that handing it a job and its
  // waking never queue behind the set's lock, which every thread going idle
  // takes. Shared, so that the hand-off can wake it after the set's lock is
  // released without outliving it.
  struct worker {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> job;  // under mu
    bool closing = false;       // under mu
  };
  void loop(std::function<void()> job);

  const std::chrono::nanoseconds linger_;
  std::mutex mu_;
  std::condition_variable gone_;               // a thread left
  std::vector<std::shared_ptr<worker>> idle_;  // the most recently idle last
  size_t threads_ = 0;
  bool closing_ = false;
};

// The process's own set, whose threads wait 10 s for the next job.
LingeringThreads& ProcessThreads();

}  // namespace zb::platform
