/*
 * Keeps one process-wide registry of start-up functions and flush functions. Init queues the
 * delayed flusher and the usage report; whoever runs the start-up reads the queue through
 * InitQueue and sets the initialized mark. Flush copies its list under one lock and runs the copy
 * under another, and FlushWithin puts a time limit on that.
 */
#include "base/zunderby/zunderby.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/toollog/toollog.h"
#include "platform/chan.h"
#include "platform/init.h"
#include "platform/write.h"

namespace zb::zunderby {
namespace {

struct Registry {
  // Filled during package start-up only, on one thread.
  std::vector<InitEntry> queue;
  std::atomic<int> initialized{0};

  std::mutex mu;  // guards flush_fns
  std::vector<std::function<void()>> flush_fns;
  std::mutex flush_mu;  // held for the whole of one Flush
};

Registry& R() {
  // Detached threads may still use the registry while the process exits, so it must outlive static
  // destruction.
  static Registry* r = new Registry();  // never destroyed
  return *r;
}

// Queued: flushes once, a few seconds after start-up, so that the banner and
// early records reach their files soon.
void StartStartupFlusher() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Flush();
  }).detach();
}

}  // namespace

void RegisterInit(std::function<void()> f, const std::source_location& caller) {
  R().queue.push_back(InitEntry{std::move(f), caller.function_name(), caller.file_name(),
                                static_cast<int>(caller.line())});
}

// Pairs with the release store in MarkInitialized: a thread that sees 1 also sees what was written
// before the mark.
bool Initialized() { return R().initialized.load(std::memory_order_acquire) == 1; }

void OnFlush(std::function<void()> f) {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  r.flush_fns.push_back(std::move(f));
}

void Flush() {
  Registry& r = R();
  // Held while the functions run, so a flush function must not call Flush itself: it would wait
  // for its own lock.
  std::lock_guard<std::mutex> flush(r.flush_mu);
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> l(r.mu);
    // Running a copy with `mu` released lets a flush function call OnFlush without deadlock.
    fns = r.flush_fns;
  }
  for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
}

bool FlushWithin(platform::Duration limit) {
  // Shared with the worker, which may notify long after this function has timed out and returned.
  auto done = std::make_shared<platform::Event>();
  std::thread([done] {
    Flush();
    done->Notify();
  }).detach();
  if (done->WaitFor(limit)) return true;
  std::string msg =
      "log: zunderby.Flush took longer than " + platform::DurationString(limit) + "\n";
  (void)platform::WriteAll(STDERR_FILENO, msg);
  return false;
}

namespace internal {

std::vector<InitEntry> InitQueue() { return R().queue; }

void MarkInitialized() { R().initialized.store(1, std::memory_order_release); }

std::vector<std::function<void()>> ReplaceFlushFuncsForTest(
    std::vector<std::function<void()>> fns) {
  Registry& r = R();
  std::lock_guard<std::mutex> l(r.mu);
  // `fns` is a by-value parameter, so after the swap it holds the previous list to return.
  std::swap(r.flush_fns, fns);
  return fns;
}

}  // namespace internal

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    toollog::Init();
    R();
    RegisterInit(StartStartupFlusher);
    RegisterInit(toollog::QueuedInit);
  });
}

}  // namespace zb::zunderby
