#include "platform/exit.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

std::atomic<int> g_hook_runs{0};

void CountingHook() {
  int n = ++g_hook_runs;
  std::string line = "hook " + std::to_string(n) + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  // Keep the other callers waiting while the hook works.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Several threads exit at once: the hook runs once, the process ends with
// the code, and text still buffered in stdio reaches the descriptor.
void ExitFromManyThreads() {
  static char buf[256];
  setvbuf(stderr, buf, _IOFBF, sizeof buf);
  std::fputs("buffered", stderr);  // written only by Exit's flush
  SetExitHook(CountingHook);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      Exit(3);
    });
  }
  go = true;
  Exit(3);
}

void HookThatExits() {
  SetExitHook([] {
    (void)!write(STDERR_FILENO, "inner\n", 6);
    Exit(7);  // from inside the hook: ends at once, no second run
  });
  Exit(4);
}

void InstallTwice() {
  SetExitHook([] {});
  SetExitHook([] {});
}

TEST(ExitDeathTest, HookRunsOnceWithConcurrentCallers) {
  EXPECT_EXIT(ExitFromManyThreads(), testing::ExitedWithCode(3), "^hook 1\nbuffered$");
}

TEST(ExitDeathTest, ExitInsideTheHookEndsAtOnce) {
  EXPECT_EXIT(HookThatExits(), testing::ExitedWithCode(7), "^inner\n$");
}

TEST(ExitDeathTest, WithoutHook) { EXPECT_EXIT(Exit(0), testing::ExitedWithCode(0), "^$"); }

TEST(ExitDeathTest, SecondHookIsFatal) {
  EXPECT_EXIT(InstallTwice(), testing::KilledBySignal(SIGABRT),
              "^fatal error: ZunderbyRegisterExitFunction called more than once\n$");
}

TEST(ExitDeathTest, FatalWritesOneLineAndAborts) {
  EXPECT_EXIT(Fatal("bad state"), testing::KilledBySignal(SIGABRT), "^fatal error: bad state\n$");
}

TEST(ExitDeathTest, FatalRunsTheHookOnce) {
  EXPECT_EXIT(
      {
        SetExitHook([] {
          (void)!write(STDERR_FILENO, "flushed\n", 8);
          Fatal("again");  // a failure inside the hook does not run it twice
        });
        Fatal("bad state");
      },
      testing::KilledBySignal(SIGABRT), "^fatal error: bad state\nflushed\nfatal error: again\n$");
}

TEST(ExitDeathTest, FatalGivesUpOnAHookThatBlocks) {
  // The hook waits for a lock the failing thread holds: the wait is bounded.
  EXPECT_EXIT(
      {
        static std::mutex mu;
        SetExitHook([] { std::lock_guard<std::mutex> l(mu); });
        std::lock_guard<std::mutex> l(mu);
        if (!RunExitHookWithin(std::chrono::milliseconds(100))) {
          (void)!write(STDERR_FILENO, "gave up\n", 8);
        }
        Fatal("stuck");  // the hook is claimed already: no second wait
      },
      testing::KilledBySignal(SIGABRT), "^gave up\nfatal error: stuck\n$");
}

std::string FakeStack() { return "thread 1 [running]:\nf()\n\tf.cc:1 +0x1"; }

TEST(ExitDeathTest, TerminateHandlerKeepsTheMessageAndExitsTwo) {
  struct Case {
    const char* name;
    void (*body)();
    const char* want;
  };
  const Case cases[] = {
      {"standard exception", [] { throw std::runtime_error("no more room"); },
       "^terminate called after throwing an instance of 'std::runtime_error'\n"
       "  what\\(\\):  no more room\n\nthread 1 \\[running\\]:\nf\\(\\)\n\tf\\.cc:1 \\+0x1\n"
       "hook\n$"},
      {"other type", [] { throw 42; },
       "^terminate called after throwing an instance of 'int'\n\nthread 1 "},
      {"no exception", [] { std::terminate(); },
       "^terminate called without an active exception\n\nthread 1 "},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          std::set_terminate(&TerminateHandler);
          SetStackPrinter(&FakeStack);
          SetExitHook([] { (void)!write(STDERR_FILENO, "hook\n", 5); });
          // Thrown on a thread of its own, as an escaping exception would be.
          std::thread(c.body).join();
        },
        testing::ExitedWithCode(2), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace zb::platform
