// A read-write lock that lets a waiting writer in before new readers, so a
// stream of readers (page renders) cannot starve the writers (requests).
// It is the C library's lock, which the race detector sees through.
#pragma once

#include <pthread.h>

namespace zb::platform {

class RWMutex {
 public:
  RWMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&mu_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWMutex() { pthread_rwlock_destroy(&mu_); }
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&mu_); }
  void unlock() { pthread_rwlock_unlock(&mu_); }
  void lock_shared() { pthread_rwlock_rdlock(&mu_); }
  void unlock_shared() { pthread_rwlock_unlock(&mu_); }

 private:
  pthread_rwlock_t mu_;
};

}  // namespace zb::platform
