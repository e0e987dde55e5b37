#include "platform/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/write.h"

namespace zb::platform {
namespace {

struct ExitState {
  std::mutex hook_mu;
  std::function<void()> hook;
  bool installed = false;
  // Taken by the first caller of Exit and never released: the process ends
  // while it is held, so later callers block on it until then.
  std::mutex exit_mu;
  std::atomic<std::thread::id> exiting{};
};

ExitState& State() {
  static ExitState* s = new ExitState();  // never destroyed
  return *s;
}

[[noreturn]] void FlushAndEnd(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace

void SetExitHook(std::function<void()> hook) {
  ExitState& s = State();
  std::lock_guard<std::mutex> lk(s.hook_mu);
  if (s.installed) Fatal("ZunderbyRegisterExitFunction called more than once");
  s.installed = true;
  s.hook = std::move(hook);
}

void Exit(int code) {
  ExitState& s = State();
  if (!s.exit_mu.try_lock()) {
    if (s.exiting.load() == std::this_thread::get_id()) FlushAndEnd(code);
    s.exit_mu.lock();  // blocks until the first caller ends the process
    for (;;) pause();  // not reached
  }
  s.exiting.store(std::this_thread::get_id());
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lk(s.hook_mu);
    hook = s.hook;
  }
  if (hook) hook();
  FlushAndEnd(code);
}

void Fatal(std::string_view msg) {
  std::string line = "fatal error: ";
  line.append(msg);
  line.push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);
  std::abort();
}

}  // namespace zb::platform
