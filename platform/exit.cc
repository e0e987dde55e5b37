#include "platform/exit.h"

#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>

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
  // Set by whichever path runs the hook first; the hook runs once at most.
  std::atomic<bool> hook_claimed{false};
  std::atomic<std::string (*)()> stack_printer{nullptr};
};

ExitState& State() {
  static ExitState* s = new ExitState();  // never destroyed
  return *s;
}

std::string DemangledTypeName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  if (d == nullptr) return t.name();
  std::string out(d);
  std::free(d);
  return out;
}

[[noreturn]] void FlushAndEnd(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

std::function<void()> ClaimHook() {
  ExitState& s = State();
  if (s.hook_claimed.exchange(true)) return nullptr;
  std::lock_guard<std::mutex> lk(s.hook_mu);
  return s.hook;
}

}  // namespace

void SetExitHook(std::function<void()> hook) {
  ExitState& s = State();
  {
    std::lock_guard<std::mutex> lk(s.hook_mu);
    if (!s.installed) {
      s.installed = true;
      s.hook = std::move(hook);
      return;
    }
  }
  Fatal("ZunderbyRegisterExitFunction called more than once");
}

bool RunExitHookWithin(std::chrono::milliseconds limit) {
  std::function<void()> hook = ClaimHook();
  if (!hook) return true;
  // The hook runs on its own thread so that the wait can give up; the
  // shared state outlives an abandoned hook.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([hook = std::move(hook), done] {
    hook();
    std::lock_guard<std::mutex> lk(done->mu);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lk(done->mu);
  return done->cv.wait_for(lk, limit, [&] { return done->done; });
}

void SetStackPrinter(std::string (*printer)()) { State().stack_printer.store(printer); }

void Exit(int code) {
  ExitState& s = State();
  if (!s.exit_mu.try_lock()) {
    if (s.exiting.load() == std::this_thread::get_id()) FlushAndEnd(code);
    s.exit_mu.lock();  // blocks until the first caller ends the process
    for (;;) pause();  // not reached
  }
  s.exiting.store(std::this_thread::get_id());
  if (std::function<void()> hook = ClaimHook()) hook();
  FlushAndEnd(code);
}

void Fatal(std::string_view msg) {
  std::string line = "fatal error: ";
  line.append(msg);
  line.push_back('\n');
  (void)WriteAll(STDERR_FILENO, line);
  (void)RunExitHookWithin(kFatalHookLimit);
  std::abort();
}

void TerminateHandler() {
  std::string msg;
  if (std::exception_ptr e = std::current_exception()) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    std::string name = t != nullptr ? DemangledTypeName(*t) : std::string("?");
    msg = "terminate called after throwing an instance of '" + name + "'\n";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      msg += "  what():  ";
      msg += ex.what();
      msg += '\n';
    } catch (...) {
    }
  } else {
    msg = "terminate called without an active exception\n";
  }
  if (auto* printer = State().stack_printer.load()) {
    msg += '\n';
    msg += printer();
    msg += '\n';
  }
  (void)WriteAll(STDERR_FILENO, msg);
  (void)RunExitHookWithin(kFatalHookLimit);
  FlushAndEnd(2);
}

}  // namespace zb::platform
